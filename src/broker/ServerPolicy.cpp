/*
 * Builds log lines from fixed text and run-time values, and holds the broker's set of such texts
 * with its rules. The texts are views of string literals, put together once in a shared constant;
 * a caller picks one and lets With place an identifier, port or instance between its parts. Rules
 * that are not set here keep the defaults of ServerPolicy.
 */
#include "broker/ServerPolicy.h"

namespace px {

// Copies the parts into a string of its own, so the result does not depend on value afterwards.
// With http_started and "8080" the line ends in "порт 8080".
std::string LineText::With(std::string_view value) const {
  std::string line;
  line.reserve(before.size() + value.size() + after.size());
  line.append(before).append(value).append(after);
  return line;
}

// The reserved size is the sum of the five parts, so the appends need no further allocation. For
// registration_done with "G" and "7" the line ends in "instance GUID - G Request(7)".
std::string PairText::With(std::string_view first, std::string_view second) const {
  std::string line;
  line.reserve(before.size() + first.size() + between.size() + second.size() + after.size());
  line.append(before).append(first).append(between).append(second).append(after);
  return line;
}

const ServerPolicy& BrokerPolicy() {
  // Made on the first call; C++ makes other threads wait until the lambda has finished. The texts
  // are string_view members, so assign literals only: a string built in the lambda would be gone
  // once it returns.
  static const ServerPolicy policy = [] {
    ServerPolicy p;
    ServerTexts& t = p.texts;
    t.registration_received = {"Получен запрос \"Set FS available structures\", ID ", ""};
    t.missing_instance = "в запросе обнаружен пустой параметр InstanceGUID";
    t.missing_type = "в запросе обнаружен пустой параметр FeatureTypeGUID";
    t.missing_address = "в запросе обнаружен пустой параметр WSDL adrress";
    t.registration_repeated = {"[WARNING] Попытка повторной регистрации сервера. ID запроса - ",
                               ""};
    t.registration_incomplete = {"[ERROR] Обнаружены пустые параметры в запросе, ID ", ""};
    t.registration_done = {
        "Успешно обработан запрос \"Set FS avaliable structures\", instance GUID - ", " Request(",
        ")"};
    // No value is expected here, since removal_error_names_request stays false in this policy.
    t.removal_error_action = {"Delete FS, code 1004", ""};
    t.removal_failed = {"[ERROR] Ошибка при удалении FS. ID запроса ", ""};
    t.removal_done = {"Успешно обработан запрос \"Remove FS\", instance GUID - ", ". ID запроса ",
                      ""};
    t.list_received = {"Получен запрос \"Get structures list\", ID ", ""};
    t.list_empty = {"Ответ \"Get structures list\" (нет доступных структур)  ID ", ""};
    t.list_sent = {"Отправлен ответ \"Get structures list\", ID  ", ""};
    t.request_received = {"Получен запрос \"Set Client Request\". ID ", ""};
    t.request_answered = {"Отправлен ответ \"Set Client Request\", ID ", ""};
    t.forward_success = "Успешно \"Get Structure from feature server\". ID запроса (";
    t.http_started = {"Успешно запущен WSDL сервис, порт ", ""};
    t.http_not_started = {"[ERROR] WSDL сервис не запущен, порт ", ""};
    t.http_no_port = {"[ERROR] WSDL сервис не запущен, т.к. порт <= 0 ", ""};
    t.http_running_already = {"[ERROR] WSDL сервис запущен ранее, порт ", ""};
    t.https_started = {"Успешно запущен WSDL сервис (SSL), порт ", ""};
    t.https_not_started = {"[ERROR] WSDL сервис(SSL) не запущен, порт ", ""};
    t.https_no_certificates =
        "[ERROR] WSDL сервис(SSL) не запущен. Не найден путь - \"Certificate Path\" ";
    t.services_started = "Сервисы PX успешно запущены";
    t.services_not_started = "[ERROR] Сервисы PX не удалось запустить";
    t.stopped = "Остановлены все WSDL сервисы";
    t.http_start_error_action = "Start WSDL Service, code 1002";
    t.https_start_error_action = "Start WSDL Service(SSL), code1001";
    t.stop_error_action = "Stop WSDL Service, code1003";
    t.admin_networks_key = "admin_networks";
    t.fs_ca_file_key = "fs_ca_file";
    return p;
  }();
  // The reference stays valid until the program ends its static objects, so callers may keep it.
  return policy;
}

}  // namespace px
