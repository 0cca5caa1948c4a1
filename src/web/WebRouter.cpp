/*
 * Turns each HTTP request into its answer: a SOAP call, a WSDL document, the metrics or health
 * page, or a listing. Handle refuses unsupported methods first, then awaits SOAP calls on the loop
 * and hands everything else to Page through the offload, since building a page may block. Page
 * picks the answer by path and turns exceptions into 500 or 503 responses. Requests share one
 * const router, and what belongs to a single request stays in its HttpRequest and the coroutine's
 * frame.
 */
#include "web/WebRouter.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "soap/SoapDispatch.h"
#include "soap/SoapErrors.h"
#include "soap/WsdlDocuments.h"
#include "util/Text.h"
#include "web/InfoPage.h"

namespace px {

namespace {

// How much of the content decides between the two pages.
constexpr size_t kContentHead = 100;

// The first bytes of the body; for a request without one, of the raw query string.
std::string_view ContentHead(const HttpRequest& request) {
  // The view points into the request, so it is good only while body and query stay unchanged.
  std::string_view head = request.body.empty() ? request.query : request.body;
  return head.substr(0, kContentHead);
}

// "/wsdl" and "/wsdl/" in any letter case: the publisher's own listing.
bool IsWsdlListing(std::string_view path) {
  return EqualsNoCaseAscii(path, "/wsdl") || EqualsNoCaseAscii(path, "/wsdl/");
}

HttpResponse FromSoap(SoapResponse r) {
  return {r.Status, std::move(r.ContentType), std::move(r.Body)};
}

constexpr const char* kAllowedMethods = "GET, HEAD, POST, OPTIONS";

// The answer to a method the front does not serve as a page or a call; nothing for GET, HEAD
// and POST. Methods HTTP defines get 405 naming the ones we take, others 501.
std::optional<HttpResponse> MethodRefusal(std::string_view method) {
  if (method == "GET" || method == "HEAD" || method == "POST") return std::nullopt;
  HttpResponse r;
  // Set before the cases part, so the OPTIONS answer, the 405 and the 501 all carry it.
  r.fields.emplace_back("Allow", kAllowedMethods);
  if (method == "OPTIONS") {
    r.content_type.clear();
    return r;
  }
  static constexpr std::string_view kKnown[] = {"PUT", "DELETE", "PATCH", "TRACE", "CONNECT"};
  const bool known = std::find(std::begin(kKnown), std::end(kKnown), method) != std::end(kKnown);
  r.status = known ? 405 : 501;
  r.body = known ? "The method " + std::string(method) + " is not allowed here\n"
                 : std::string("The method is not implemented\n");
  return r;
}

}  // namespace

// Only the prefix is compared, so "/SOAP/x" and "/soapbox" both count as Soap.
WebRoute RouteOf(std::string_view path) {
  if (StartsWithNoCaseAscii(path, "/soap")) return WebRoute::Soap;
  if (StartsWithNoCaseAscii(path, "/wsdl")) return WebRoute::Wsdl;
  return WebRoute::Default;
}

// pages_ reads options_.pages, not the parameter, which has been moved from by then; options_ must
// therefore stay declared before pages_.
WebRouter::WebRouter(OrvexPlexaWS& service, WebFrontOptions options)
    : service_(service), options_(std::move(options)), pages_(options_.pages) {}

Awaitable<HttpResponse> WebRouter::Handle(HttpRequest& request, const Offload& offload) const {
  if (std::optional<HttpResponse> refusal = MethodRefusal(request.method)) {
    co_return std::move(*refusal);
  }
  const bool metrics_or_health = (options_.metrics_page && request.path == "/metrics") ||
                                 (options_.healthy && request.path == "/healthz");
  // A SOAP request whose body was too large is not dispatched; it falls through to Page, which
  // builds the refusal.
  if (!metrics_or_health && RouteOf(request.path) == WebRoute::Soap && !request.body_too_large) {
    std::string base;
    try {
      // This branch never enters Page, so its exceptions need a handler of their own here.
      base = BaseAddress(request);
    } catch (const std::exception& e) {
      co_return HttpResponse{500, "text/plain; charset=utf-8",
                             std::string("Internal Server Error\n") + e.what() + "\n"};
    }
    SoapCallContext context{request.peer_host, options_.max_xml_nodes,
                            CharsetOf(request.Header("Content-Type")), offload};
    // The body is moved out here, so nothing after this may read request.body.
    SoapResponse answer = co_await DispatchSoap(service_, std::move(request.body), std::move(base),
                                                options_.edition, std::move(context));
    co_return FromSoap(std::move(answer));
  }
  HttpResponse response;
  // Capturing by reference works because this coroutine's frame, and response in it, stays in
  // place while the offload is awaited.
  std::function<void()> work = [&] { response = Page(request); };
  if (!co_await offload(std::move(work))) {
    co_return HttpResponse{503, "text/plain; charset=utf-8", "The service is stopping\n"};
  }
  co_return response;
}

HttpHandler WebRouter::Handler(std::shared_ptr<const WebRouter> router) {
  // The lambda owns the router, but the coroutine Handle starts holds only a plain pointer to it:
  // the handler must outlive every call in progress.
  return [router = std::move(router)](HttpRequest& request, const Offload& offload) {
    return router->Handle(request, offload);
  };
}

HttpResponse WebRouter::Page(HttpRequest& request) const {
  try {
    if (options_.metrics_page && request.path == "/metrics") {
      return {200, "text/plain; version=0.0.4; charset=utf-8", options_.metrics_page()};
    }
    if (options_.healthy && request.path == "/healthz") {
      return options_.healthy() ? HttpResponse{200, "text/plain; charset=utf-8", "ok\n"}
                                : HttpResponse{503, "text/plain; charset=utf-8", "unavailable\n"};
    }
    switch (RouteOf(request.path)) {
      // Handle lets a Soap path get here only when the body was too large.
      case WebRoute::Soap:
        return FromSoap(RequestTooLargeResponse(request.body_limit));
      case WebRoute::Wsdl: {
        if (IsWsdlListing(request.path)) return pages_.WsdlListing(request);
        // The documents answer whatever the letter case of the prefix.
        const std::string document_path = "/wsdl" + request.path.substr(5);
        // RouteOf has matched the five characters of "/wsdl", so substr(5) cannot throw:
        // "/WSDL/Abc" becomes "/wsdl/Abc".
        return FromSoap(AnswerWSDLRequest(document_path, BaseAddress(request), options_.edition));
      }
      case WebRoute::Default:
        return DefaultAction(request);
    }
  } catch (const ServiceUnavailableError& e) {
    return {503, "text/plain; charset=utf-8", std::string(e.what()) + "\n"};
  } catch (const std::exception& e) {
    return {500, "text/plain; charset=utf-8",
            std::string("Internal Server Error\n") + e.what() + "\n"};
  }
  // Each case above returns, so only a value outside the enumeration would arrive here.
  return {500, "text/plain; charset=utf-8", "Internal Server Error\n"};
}

HttpResponse WebRouter::DefaultAction(const HttpRequest& request) const {
  // Blanks around the word are ignored, its letter case is not: " info\r\n" matches, "Info" does
  // not. Only the first 100 bytes count, so "info", 96 blanks and then more text matches too.
  if (options_.info_rows && Trim(ContentHead(request)) == "info") {
    // Built whole before anything is sent, so a failing registry still gets its 500.
    return {200, "text/html; charset=utf-8", BuildInfoPage(options_.info_rows())};
  }
  if (!options_.custom_listing) return pages_.WsdlListing(request);
  return pages_.ServiceInfo(request);
}

}  // namespace px
