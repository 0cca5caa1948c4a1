/*
 * Creates a private certificate authority and a server certificate signed by it, by running the
 * openssl tool in a work folder, then copies the server key and both certificates to the
 * certificate folder. Generate drives the sequence: find the tool, prepare the folder, run the
 * commands, restrict the key files, copy. The steps share result_: once it differs from
 * kCertificatesMade, later openssl runs and copies are skipped and the first failure code is what
 * the caller gets. Exceptions are logged and become a code of their own.
 */
#include "certs/CertificateGenerator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "logging/Log.h"
#include "util/Files.h"
#include "util/ProcessPaths.h"
#include "util/Subprocess.h"

namespace px {

// One key of an openssl configuration file.
struct IniEntry {
  // Keep the entries of one section together: WriteIniFile starts a new header whenever the
  // section changes from one entry to the next.
  const char* Section;
  const char* Key;
  // May end in a '#' remark, which openssl ignores: "database.txt # index file." is read as
  // database.txt.
  const char* Value;
};

namespace {

const char* const kModule = "Generate Sertficate";
// Environment variable through which openssl gets the bundle password, so that it does not show up
// in the tool's argument list.
const char* const kPasswordVar = "PX_P12_PASSWORD";

// The tool's configuration; relative names refer to the work folder, the tool's current
// folder. The req_* texts are prompts the tool never shows: every subject is given on the
// command line.
const IniEntry kConfEntries[] = {
    {"ca", "default_ca", "CA_default # The default ca section"},
    {"CA_default", "database", "database.txt # index file."},
    {"CA_default", "new_certs_dir", "cer # new certs dir"},
    {"CA_default", "certificate", "cer/ca.cer # The CA cert"},
    {"CA_default", "serial", "serial.txt # serial no file"},
    {"CA_default", "private_key", "key/ca.key # CA private key"},
    {"CA_default", "RANDFILE", "rand.txt # random number file"},
    {"CA_default", "default_days", "365 # how long to certify for"},
    {"CA_default", "default_crl_days", "30 # how long before next CRL"},
    {"CA_default", "default_md", "sha256 # md to use"},
    {"CA_default", "policy", "policy_any  # default policy"},
    {"CA_default", "email_in_dn", "no # Don't add the email into cert DN"},
    {"policy_any", "countryName", "supplied"},
    {"policy_any", "organizationName", "optional"},
    {"policy_any", "organizationalUnitName", "optional"},
    {"policy_any", "commonName", "supplied"},
    {"policy_any", "emailAddress", "optional"},
    {"req", "distinguished_name", "req_distinguished_name"},
    {"req", "attributes", "req_attributes"},
    {"req_distinguished_name", "countryName", "Country Name (2 letter code)"},
    {"req_distinguished_name", "countryName_default", "AU"},
    {"req_distinguished_name", "countryName_min", "2"},
    {"req_distinguished_name", "countryName_max", "2"},
    {"req_distinguished_name", "localityName", "Locality Name (eg, city)"},
    {"req_distinguished_name", "organizationalUnitName", "COrganizational Unit Name (eg, section)"},
    {"req_distinguished_name", "commonName", "Common Name (eg, YOUR name)"},
    {"req_distinguished_name", "commonName_max", "64"},
    {"req_distinguished_name", "emailAddress", "Email Address"},
    {"req_distinguished_name", "emailAddress_max", "40"},
    {"req_attributes", "challengePassword", "A challenge password"},
    {"req_attributes", "challengePassword_min", "4"},
    {"req_attributes", "challengePassword_max", "20"},
};

// Extensions of the server certificate: TLS clients check the host name against the
// subjectAltName only, and the listener is reached on the loopback address.
const IniEntry kExtEntries[] = {
    {"server_ext", "basicConstraints", "CA:FALSE"},
    {"server_ext", "keyUsage", "critical,digitalSignature,keyEncipherment"},
    {"server_ext", "extendedKeyUsage", "serverAuth"},
    {"server_ext", "subjectKeyIdentifier", "hash"},
    {"server_ext", "authorityKeyIdentifier", "keyid,issuer"},
    {"server_ext", "subjectAltName", "DNS:localhost,IP:127.0.0.1,IP:::1"},
};

// An empty path stays empty instead of turning into "/", the root folder.
std::string WithSlash(std::string Path) {
  if (!Path.empty() && Path.back() != '/') Path += '/';
  return Path;
}

// False also when stat fails, so an unreachable file is treated like a missing one. Links are
// followed.
bool FileExists(const std::string& Path) {
  struct stat st;
  return ::stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirExists(const std::string& Path) {
  struct stat st;
  return ::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsExecutableFile(const std::string& Path) {
  return FileExists(Path) && ::access(Path.c_str(), X_OK) == 0;
}

// Reads errno, so call it right after the failing system call or restore errno first, as
// WriteFileOrThrow does.
[[noreturn]] void ThrowErrno(const std::string& What) {
  throw std::system_error(errno, std::generic_category(), What);
}

// Replaces Target by a copy of Source with mode Mode; a reader never sees a half-written
// or wider-open file.
bool CopyFileReplacing(const std::string& Source, const std::string& Target, mode_t Mode) {
  const std::optional<std::string> bytes = TryReadFile(Source);
  return bytes && WriteFileReplacing(Target, *bytes, Mode);
}

// Writes text to the file opened with O_WRONLY | O_CREAT | mode (O_TRUNC or O_APPEND); a
// failed open, write or close raises with the system's reason.
void WriteFileOrThrow(const std::string& FileName, int mode, const std::string& text) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program started meanwhile.
  int fd = ::open(FileName.c_str(), O_WRONLY | O_CREAT | mode | O_CLOEXEC, 0644);
  if (fd < 0) ThrowErrno("Cannot create " + FileName);
  bool ok = WriteAll(fd, text);
  // Saved at once, because close may overwrite errno.
  int err = errno;
  // A close error counts only when the write succeeded; otherwise the write's reason, which came
  // first, is kept.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    errno = err;
    ThrowErrno("Cannot write " + FileName);
  }
}

// Writes the entries in INI form, one section header before the first entry of each section.
void WriteIniFile(const std::string& FileName, const IniEntry* Begin, const IniEntry* End) {
  std::string text;
  std::string section;
  for (const IniEntry* e = Begin; e != End; ++e) {
    // section starts empty, so the first entry gets its header too. The entries "ca" and then
    // "CA_default" give "[ca]", its key, "[CA_default]", its keys.
    if (section != e->Section) {
      section = e->Section;
      text += "[" + section + "]\n";
    }
    text += std::string(e->Key) + "=" + e->Value + "\n";
  }
  // Removing the old name first means a new file is created rather than an existing one, or the
  // target of a link, being written through. A file that was not there is no error.
  if (::unlink(FileName.c_str()) != 0 && errno != ENOENT) ThrowErrno("Cannot delete " + FileName);
  WriteFileOrThrow(FileName, O_TRUNC, text);
}

// A value inside a -subj argument: '/' and '+' would start a new name part.
std::string SubjectValue(const std::string& Value) {
  std::string out;
  for (char c : Value) {
    // The backslash is escaped as well, because it is the escape sign itself: "A/B+C" becomes
    // "A\/B\+C".
    if (c == '\\' || c == '/' || c == '+') out += '\\';
    out += c;
  }
  return out;
}

// Private keys (and the bundles holding them) are for the owner only, whatever mode an
// earlier file of that name had.
void RestrictToOwner(const std::string& Path) {
  // A missing file is passed over, as a failed run may not have made it. A file that exists but
  // cannot be restricted raises, and Generate then fails.
  if (FileExists(Path) && ::chmod(Path.c_str(), 0600) != 0) ThrowErrno("Cannot protect " + Path);
}

}  // namespace

// Dir goes before the search path, so a tool placed there wins over an installed one. Returns an
// absolute path, or "" when neither place has an executable file of that name.
std::string FindOpenSSL(const std::string& Dir, const std::string& SearchPath) {
  namespace fs = std::filesystem;
  if (!Dir.empty()) {
    std::error_code ec;
    fs::path candidate = fs::absolute(fs::path(Dir) / "openssl", ec);
    if (!ec && IsExecutableFile(candidate.string())) return candidate.string();
  }
  size_t pos = 0;
  // The last entry has no ':' after it, so its end is the size of the string and pos then passes
  // it. With "/usr/bin:/bin" (13 characters) pos goes 0, 9, 14 and the loop ends.
  while (pos <= SearchPath.size()) {
    size_t end = SearchPath.find(':', pos);
    if (end == std::string::npos) end = SearchPath.size();
    std::string folder = SearchPath.substr(pos, end - pos);
    // Has to move on before the checks below, or continue would look at the same entry forever.
    pos = end + 1;
    // Relative entries would depend on the current folder, which the system never uses.
    if (folder.empty() || folder.front() != '/') continue;
    std::string candidate = WithSlash(folder) + "openssl";
    if (IsExecutableFile(candidate)) return candidate;
  }
  return "";
}

// Returns kCertificatesMade on success, otherwise the code of the first step that failed. No
// exception from the steps reaches the caller.
int CertificateGenerator::Generate() {
  try {
    // Clears what an earlier call left; with an old failure still in result_ RunOpenSSL would do
    // nothing.
    result_ = kCertificatesMade;
    tool_output_.clear();
    const std::string exeDir = ExeDir();

    std::string searchPath;
    // A search path that was set replaces PATH even when it is empty; PATH is read only when none
    // was set.
    if (tool_search_path_) {
      searchPath = *tool_search_path_;
    } else if (const char* path = std::getenv("PATH")) {
      searchPath = path;
    }
    tool_ = FindOpenSSL(tool_dir_.empty() ? exeDir : tool_dir_, searchPath);
    if (tool_.empty()) throw std::runtime_error("OpenSSL files not found ");

    if (ssl_path_.empty()) ssl_path_ = exeDir + "MicroServerSSL";
    // File and folder names are appended directly to this path, so the slash must be there.
    ssl_path_ = WithSlash(ssl_path_);
    const std::string certDir = cert_dir_.empty() ? exeDir : WithSlash(cert_dir_);

    // Kept in result_, so a failed preparation also stops the openssl runs below.
    result_ = PrepareWorkDir(ssl_path_);

    // The '/' signs here separate the name parts, which is why only the inserted values are
    // escaped. These may hold Cyrillic letters; -utf8 in both requests makes openssl read them as
    // such.
    const std::string caSubject = "/C=RU/ST=Russia/L=Moscow/O=" + SubjectValue(company_) +
                                  "/OU=CA/CN=" + SubjectValue(authority_);
    const std::string serverSubject = "/C=RU/ST=Russia/L=Moscow/O=" + SubjectValue(company_) +
                                      "/OU=IT Departament/CN=" + SubjectValue(target_);
    // Gives "env:PX_P12_PASSWORD": openssl looks up the variable, which RunOpenSSL sets only for
    // calls with WithPassword.
    const std::string passwordSource = std::string("env:") + kPasswordVar;

    // The tool draws its randomness from the system; it refuses a -rand file that is missing.
    RunOpenSSL({"genrsa", "-out", "key/ca.key", "2048"});
    // The authority is marked as one, so that strict TLS clients accept it as an issuer.
    RunOpenSSL({"req",
                "-config",
                "openssl.conf",
                "-new",
                "-x509",
                "-days",
                "365",
                "-key",
                "key/ca.key",
                "-out",
                "cer/ca.cer",
                "-subj",
                caSubject,
                "-utf8",
                "-sha256",
                "-addext",
                "basicConstraints=critical,CA:TRUE",
                "-addext",
                "keyUsage=critical,keyCertSign,cRLSign",
                "-addext",
                "subjectKeyIdentifier=hash"});
    // Needs the authority's key and certificate from the two runs above, which openssl.conf names,
    // as well as the index file.
    RunOpenSSL({"ca", "-config", "openssl.conf", "-gencrl", "-out", "crl/ca.crl"});
    RunOpenSSL({"pkcs12", "-export", "-password", passwordSource, "-in", "cer/ca.cer", "-inkey",
                "key/ca.key", "-out", "p12/ca.p12"},
               true);
    // Makes the server's key and its signing request in one run. -nodes leaves the key without a
    // passphrase.
    RunOpenSSL({"req", "-config", "openssl.conf", "-new", "-newkey", "rsa:2048", "-keyout",
                "key/test.key", "-nodes", "-out", "csr/test.csr", "-subj", serverSubject, "-utf8",
                "-sha256"});
    // -batch signs without asking for confirmation, which nobody could answer here. The 360 days
    // are fewer than the authority's 365, so the server certificate runs out before its issuer.
    RunOpenSSL({"ca", "-policy", "policy_any", "-config", "openssl.conf", "-batch", "-in",
                "csr/test.csr", "-days", "360", "-out", "cer/test.cer", "-extfile", "server.ext",
                "-extensions", "server_ext"});
    RunOpenSSL({"pkcs12", "-export", "-password", passwordSource, "-out", "p12/test.p12", "-in",
                "cer/test.cer", "-inkey", "key/test.key"},
               true);

    // Done even after a failed run, because that run or an earlier generation may have left key
    // files behind.
    for (const char* name : {"key/ca.key", "key/test.key", "p12/ca.p12", "p12/test.p12"})
      RestrictToOwner(ssl_path_ + name);

    // The key goes first: EnsureServerCertificates looks for ca.cer and test.cer, so on a first
    // generation these two appear only once the key is in place, and a failed key copy leads to a
    // new attempt later.
    if (result_ == kCertificatesMade)
      result_ = CopyKeyFile(ssl_path_ + "key/test.key", certDir + "test.key", 0600);
    if (result_ == kCertificatesMade)
      result_ = CopyKeyFile(ssl_path_ + "cer/ca.cer", certDir + "ca.cer", 0644);
    if (result_ == kCertificatesMade)
      result_ = CopyKeyFile(ssl_path_ + "cer/test.cer", certDir + "test.cer", 0644);

    // Written for failed runs too; the number tells the outcome.
    log_.Note("[WARNING] Вызов внешних модулей /Создание нового сертификата/", result_);
    return result_;
  } catch (const std::exception& e) {
    // Logging has its own try block, so that a failing log cannot throw out of the handler.
    try {
      log_.Error(e, kModule, "Generate");
    } catch (...) {
      // The log itself failed; the result still tells the caller.
    }
  } catch (...) {
    try {
      log_.Error(std::runtime_error("Unknown error"), kModule, "Generate");
    } catch (...) {
    }
  }
  return kCertGenerateFailed;
}

// Fills in only what the work folder lacks and stops at the first failure. Files already there are
// kept, so a change to kConfEntries or kExtEntries does not reach an existing folder until its
// openssl.conf or server.ext is removed. WorkDir must end in '/'.
int CertificateGenerator::PrepareWorkDir(const std::string& WorkDir) {
  int result = kCertificatesMade;
  try {
    // The empty name stands for the work folder itself and must come first, since mkdir makes one
    // level only and the others lie inside it.
    for (const char* sub : {"", "key", "csr", "cer", "crl", "p12"}) {
      if (result == kCertificatesMade && !DirExists(WorkDir + sub))
        result = MakeDirectory(WorkDir + sub);
    }
    // The ca command's index of issued certificates; it must exist, but starts out empty.
    if (result == kCertificatesMade && !FileExists(WorkDir + "database.txt"))
      result = CreateTxtFile(WorkDir + "database.txt", "");
    // The server certificate keeps its subject from one generation to the next; the tool
    // would refuse to sign it again while the earlier one is still valid in the index.
    if (result == kCertificatesMade && !FileExists(WorkDir + "database.txt.attr"))
      result = CreateTxtFile(WorkDir + "database.txt.attr", "unique_subject = no");
    // The number of the first certificate signed by the ca command, which advances the file with
    // each one.
    if (result == kCertificatesMade && !FileExists(WorkDir + "serial.txt"))
      result = CreateTxtFile(WorkDir + "serial.txt", "01");
    if (result == kCertificatesMade && !FileExists(WorkDir + "openssl.conf"))
      result = CreateConfFile(WorkDir + "openssl.conf", std::begin(kConfEntries),
                              std::end(kConfEntries));
    if (result == kCertificatesMade && !FileExists(WorkDir + "server.ext"))
      result =
          CreateConfFile(WorkDir + "server.ext", std::begin(kExtEntries), std::end(kExtEntries));
  } catch (const std::exception& e) {
    log_.Error(e, kModule, "PrepreWorkDir");
    result = kCertWorkFolderFailed;
  }
  return result;
}

int CertificateGenerator::MakeDirectory(const std::string& Dir) {
  // Does not create parent folders, so a missing parent is a failure. The mode 0777 is narrowed by
  // the process's umask.
  if (DirExists(Dir) || ::mkdir(Dir.c_str(), 0777) == 0) return kCertificatesMade;
  log_.Error(std::runtime_error("Cannot create " + Dir), kModule, "Create directory");
  return kCertFolderFailed;
}

// Turns a write failure into a logged code, so that PrepareWorkDir can go on checking results.
int CertificateGenerator::CreateTxtFile(const std::string& FileName, const std::string& Text) {
  try {
    // Adds the line end only to real text: "01" is written as 3 bytes, while an empty text gives
    // an empty file. O_APPEND never shortens a file that already exists.
    WriteFileOrThrow(FileName, O_APPEND, Text.empty() ? std::string() : Text + "\n");
    return kCertificatesMade;
  } catch (const std::exception& e) {
    log_.Error(e, kModule, "Create TXT-File");
    return kCertTextFileFailed;
  }
}

// Like CreateTxtFile, logs the system's reason and returns a code, but replaces an existing file
// instead of appending to it.
int CertificateGenerator::CreateConfFile(const std::string& FileName, const IniEntry* Begin,
                                         const IniEntry* End) {
  try {
    WriteIniFile(FileName, Begin, End);
    return kCertificatesMade;
  } catch (const std::exception& e) {
    log_.Error(e, kModule, "Create Conf-File");
    return kCertConfigFileFailed;
  }
}

int CertificateGenerator::CopyKeyFile(const std::string& Source, const std::string& Target,
                                      mode_t Mode) {
  // The mode is set here for the copy and not taken from the source: Generate asks for 0600 for
  // the key and 0644 for the certificates.
  if (CopyFileReplacing(Source, Target, Mode)) return kCertificatesMade;
  log_.Note("[ERROR] Копирование файла ключа из " + Source + " в " + Target, 12);
  return kCertCopyFailed;
}

// Does nothing once a step has failed, so Generate can list its commands without a check after
// each one.
void CertificateGenerator::RunOpenSSL(const std::vector<std::string>& Args, bool WithPassword) {
  if (result_ != kCertificatesMade) return;
  std::vector<std::string> env;
  if (WithPassword) env.push_back(std::string(kPasswordVar) + "=" + password_);
  // Runs in the work folder, which the relative names in the arguments and in openssl.conf depend
  // on; ssl_path_ must be set and prepared before.
  ProcessResult run = RunProcess(tool_, Args, ssl_path_, env);
  result_ = run.Code;
  // Holds the output of the latest run only. As later runs are skipped after a failure, the
  // failing command's output stays available.
  tool_output_ = std::move(run.Output);
}

}  // namespace px
