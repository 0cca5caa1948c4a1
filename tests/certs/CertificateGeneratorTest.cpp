// Certificate generation with the real openssl tool, in unique temporary folders.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "certs/CertificateGenerator.h"
#include "logging/Log.h"
#include "util/Files.h"
#include "util/Subprocess.h"

namespace px {
namespace {

namespace fs = std::filesystem;

// The certificate generator is tested in two ways: one real openssl run whose results many cases
// inspect, and a small shell script in place of the tool that records how it was called and can
// fail at a chosen step. Everything logs through the single Log that LogEnvironment opens before
// the first test, and MakeGenerator needs it to exist. Because that log keeps growing, a case
// notes its length first and then looks only at the text added since. The shared run lives in
// static members of GeneratedSetTest, so a case that needs to change files works on a copy.
const char* const kPassword = "Pw-5d0c8e1b";
// Cyrillic text in the subject makes the -utf8 option and the utf8 name output matter in the
// checks below.
const char* const kCompany = "Компания Orvex (ОРВЕКС)";
// The slash is deliberate input: openssl separates the parts of a -subj value with slashes, so
// this one has to arrive escaped.
const char* const kAuthority = "Orvex PX Authority 1/2";
const char* const kTarget = "Orvex Microservers";
// The same note is logged after success and after a failed step. Only what follows it differs: a
// line end directly, or " (code = N) " first.
const char* const kWarning = "[WARNING] Вызов внешних модулей /Создание нового сертификата/";

// Owns one uniquely named folder for its lifetime and removes it with everything inside.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "px_certs_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and afterwards pattern holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern + "/";
  }
  ~TempDir() {
    // With an error code remove_all reports failure without a filesystem exception, which must not
    // escape from a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would be a second owner, and the first one destroyed would delete the folder under the
  // other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // With a trailing '/'.
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Empty when the file is missing: several checks expect exactly that.
std::string ReadFile(const std::string& Path) {
  // A missing file and an empty one give the same result here.
  return TryReadFile(Path).value_or("");
}

void WriteFile(const std::string& Path, const std::string& Text, mode_t Mode = 0644) {
  std::ofstream(Path, std::ios::binary) << Text;
  // The mode is set explicitly after the stream has closed, so the process's umask does not alter
  // it and a script written with 0755 really is executable.
  fs::permissions(Path, static_cast<fs::perms>(Mode));
}

mode_t ModeOf(const std::string& Path) {
  struct stat st {};
  // Zero stands for a failed stat, so a missing file does not match an expected mode such as 0600.
  if (::stat(Path.c_str(), &st) != 0) return 0;
  // The mask drops the file type bits and keeps the permissions: a regular file with 0100600 gives
  // 0600.
  return st.st_mode & 07777;
}

// A final line end adds no empty entry, so "a\nb\n" gives two lines.
std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> lines;
  std::istringstream in(Text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs the real openssl for checks, independently of the code under test.
ProcessResult Openssl(const std::vector<std::string>& Args) {
  ProcessOptions options;
  // Lets the bare name "openssl" be looked up in PATH.
  options.SearchPath = true;
  return RunProcess("openssl", Args, options);
}

// The process's log lives in a folder of its own for the whole run.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The folder comes first because the log is opened inside it.
    dir_ = std::make_unique<TempDir>();
    log_ = std::make_unique<Log>(LogOptions{dir_->Path(), "test_certs"});
    the_log = log_.get();
  }
  void TearDown() override {
    // Undone in reverse: the shared pointer is cleared before the log goes, and the log is closed
    // before its folder is deleted.
    the_log = nullptr;
    log_.reset();
    dir_.reset();
  }
  // Does not own the log; it is valid only between SetUp and TearDown.
  static Log* the_log;

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Log> log_;
};
Log* LogEnvironment::the_log = nullptr;
// Registered while the program's globals are initialised, before the tests run. googletest takes
// ownership of the object, so nothing here deletes it.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

std::string LogText() {
  // Tolerates a log that is not open, or that has no file, by giving empty text.
  LogFile* file = LogEnvironment::the_log ? LogEnvironment::the_log->File() : nullptr;
  return file ? file->ReadAll() : std::string();
}

// What the log gained since Mark = LogText().size().
std::string LogSince(size_t Mark) {
  // A mark equal to the current length gives an empty string. A mark beyond it would throw, so
  // this relies on the log only growing.
  return LogText().substr(Mark);
}

// Checks an error block with the given action and message, whatever the exception class.
void ExpectErrorBlock(const std::string& Log, const std::string& Action,
                      const std::string& Message) {
  const std::string head =
      "[ERROR] \r\n> Module: Generate Sertficate\r\n> Action: " + Action + "\r\n> Class: ";
  size_t at = Log.find(head);
  ASSERT_NE(at, std::string::npos) << Log;
  // Searching from the end of the heading skips the exception class, which may vary.
  size_t msg = Log.find("\r\n> Message: ", at + head.size());
  ASSERT_NE(msg, std::string::npos) << Log;
  // 13 is the length of the message label with its leading CRLF. Taking two characters more than
  // the message and comparing them with CRLF rejects a logged message that merely begins with the
  // expected text.
  EXPECT_EQ(Log.substr(msg + 13, Message.size() + 2), Message + "\r\n") << Log;
}

// Sets everything but the tool search path. Unless a test calls SetToolSearchPath, a tool that is
// not in ToolDir is looked for in PATH.
CertificateGenerator MakeGenerator(const std::string& WorkDir, const std::string& CertDir,
                                   const std::string& ToolDir) {
  CertificateGenerator gen(*LogEnvironment::the_log);
  gen.SetSSLPath(WorkDir);
  gen.SetCertDir(CertDir);
  gen.SetToolDir(ToolDir);
  gen.SetCompany(kCompany);
  gen.SetAuthority(kAuthority);
  gen.SetTarget(kTarget);
  gen.SetPassword(kPassword);
  return gen;
}

// Prints the key in the same PEM form as PublicKeyOfKey, so a certificate and a private key belong
// together when the two texts are equal.
std::string PublicKeyOfCert(const std::string& Cert) {
  return Openssl({"x509", "-in", Cert, "-noout", "-pubkey"}).Output;
}
std::string PublicKeyOfKey(const std::string& Key) {
  return Openssl({"pkey", "-in", Key, "-pubout"}).Output;
}

// ---------------------------------------------------------------------------------------
// One real generation shared by the cases that only read its results.

class GeneratedSetTest : public ::testing::Test {
 protected:
  // Runs once before the first case of this suite. It asserts nothing about the outcome; the cases
  // begin by checking Result, so a failed generation shows up in each of them.
  static void SetUpTestSuite() {
    Root = new TempDir;
    // Only the target folder is made in advance. The work folder is left for Generate() to create.
    fs::create_directory(CertDir());
    fs::create_directory(Root->Path() + "empty");
    const size_t mark = LogText().size();
    // The tool is not in ToolDir, so it comes from PATH.
    CertificateGenerator gen =
        MakeGenerator(Root->Path() + "PX_SSL", CertDir(), Root->Path() + "empty");
    Result = gen.Generate();
    // A copy of the text added by this run. Within this class the name Log means this string and
    // hides the logger type.
    Log = new std::string(LogSince(mark));
  }
  static void TearDownTestSuite() {
    delete Log;
    // Deleting Root also removes the generated files, so it must outlive the last case.
    delete Root;
  }
  static std::string WorkDir() { return Root->Path() + "PX_SSL/"; }
  static std::string CertDir() { return Root->Path() + "exe/"; }

  static TempDir* Root;
  static int Result;
  static std::string* Log;
};
TempDir* GeneratedSetTest::Root = nullptr;
int GeneratedSetTest::Result = -1;
std::string* GeneratedSetTest::Log = nullptr;

TEST_F(GeneratedSetTest, BuildsTheWorkFolderAndCopiesTheResults) {
  ASSERT_EQ(Result, kCertificatesMade) << *Log;
  for (const char* sub : {"key", "csr", "cer", "crl", "p12"})
    EXPECT_TRUE(fs::is_directory(WorkDir() + sub)) << sub;
  for (const char* file :
       {"key/ca.key", "key/test.key", "csr/test.csr", "cer/ca.cer", "cer/test.cer", "cer/01.pem",
        "crl/ca.crl", "p12/ca.p12", "p12/test.p12"})
    EXPECT_TRUE(fs::is_regular_file(WorkDir() + file)) << file;

  // The counter moved on past the one certificate issued; the index lists it as valid.
  EXPECT_EQ(ReadFile(WorkDir() + "serial.txt"), "02\n");
  auto index = Lines(ReadFile(WorkDir() + "database.txt"));
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0].substr(0, 2), "V\t");
  // The tabs on both sides tie the match to the serial field, so digits inside the date or the
  // subject cannot satisfy it.
  EXPECT_NE(index[0].find("\t01\t"), std::string::npos) << index[0];

  // The copies beside the executable are the work folder's files.
  EXPECT_EQ(ReadFile(CertDir() + "ca.cer"), ReadFile(WorkDir() + "cer/ca.cer"));
  EXPECT_EQ(ReadFile(CertDir() + "test.cer"), ReadFile(WorkDir() + "cer/test.cer"));
  EXPECT_EQ(ReadFile(CertDir() + "test.key"), ReadFile(WorkDir() + "key/test.key"));

  // Success: the warning note without a code, and nothing else.
  EXPECT_EQ(Log->find("[ERROR]"), std::string::npos) << *Log;
  // The line end straight after the text is what proves that no code was appended.
  EXPECT_NE(Log->find(std::string("> ") + kWarning + "\r\n"), std::string::npos) << *Log;
}

TEST_F(GeneratedSetTest, PrivateKeysAreForTheOwnerOnly) {
  ASSERT_EQ(Result, kCertificatesMade);
  // The .p12 bundle is in this list because it carries the private key as well as the certificate.
  for (const std::string& key : {CertDir() + "test.key", WorkDir() + "key/test.key",
                                 WorkDir() + "key/ca.key", WorkDir() + "p12/test.p12"})
    EXPECT_EQ(ModeOf(key), 0600u) << key;
  // A certificate is public, so other users may read it.
  EXPECT_EQ(ModeOf(CertDir() + "ca.cer"), 0644u);
}

TEST_F(GeneratedSetTest, ConfigurationFileHoldsTheToolSettings) {
  ASSERT_EQ(Result, kCertificatesMade);
  // Compared byte for byte, comments and double spaces included. The paths in it are relative, so
  // openssl finds its files only when it runs with the work folder as its current folder.
  EXPECT_EQ(ReadFile(WorkDir() + "openssl.conf"),
            "[ca]\n"
            "default_ca=CA_default # The default ca section\n"
            "[CA_default]\n"
            "database=database.txt # index file.\n"
            "new_certs_dir=cer # new certs dir\n"
            "certificate=cer/ca.cer # The CA cert\n"
            "serial=serial.txt # serial no file\n"
            "private_key=key/ca.key # CA private key\n"
            "RANDFILE=rand.txt # random number file\n"
            "default_days=365 # how long to certify for\n"
            "default_crl_days=30 # how long before next CRL\n"
            "default_md=sha256 # md to use\n"
            "policy=policy_any  # default policy\n"
            "email_in_dn=no # Don't add the email into cert DN\n"
            "[policy_any]\n"
            "countryName=supplied\n"
            "organizationName=optional\n"
            "organizationalUnitName=optional\n"
            "commonName=supplied\n"
            "emailAddress=optional\n"
            "[req]\n"
            "distinguished_name=req_distinguished_name\n"
            "attributes=req_attributes\n"
            "[req_distinguished_name]\n"
            "countryName=Country Name (2 letter code)\n"
            "countryName_default=AU\n"
            "countryName_min=2\n"
            "countryName_max=2\n"
            "localityName=Locality Name (eg, city)\n"
            "organizationalUnitName=COrganizational Unit Name (eg, section)\n"
            "commonName=Common Name (eg, YOUR name)\n"
            "commonName_max=64\n"
            "emailAddress=Email Address\n"
            "emailAddress_max=40\n"
            "[req_attributes]\n"
            "challengePassword=A challenge password\n"
            "challengePassword_min=4\n"
            "challengePassword_max=20\n");
}

TEST_F(GeneratedSetTest, ServerCertificateVerifiesAgainstTheAuthority) {
  ASSERT_EQ(Result, kCertificatesMade);
  const std::string ca = CertDir() + "ca.cer", cert = CertDir() + "test.cer";
  // Trusts only the new authority's certificate, so success means that this authority signed the
  // server certificate.
  ProcessResult plain = Openssl({"verify", "-CAfile", ca, cert});
  EXPECT_EQ(plain.Status, 0) << plain.Output;
  EXPECT_NE(plain.Output.find(": OK"), std::string::npos) << plain.Output;
  // What a strict modern client checks for a loopback listener.
  for (const std::vector<std::string>& host :
       {std::vector<std::string>{"-verify_hostname", "localhost"},
        std::vector<std::string>{"-verify_ip", "127.0.0.1"}}) {
    // The first pass checks the DNS name and the second the IP address, each needing its own entry
    // in the certificate. The strict flag and the purpose also test the extensions of both
    // certificates.
    ProcessResult strict = Openssl(
        {"verify", "-x509_strict", "-purpose", "sslserver", host[0], host[1], "-CAfile", ca, cert});
    EXPECT_EQ(strict.Status, 0) << host[1] << "\n" << strict.Output;
  }
  // The counter-check: a name that is not in the certificate must fail, or the successes above
  // would prove nothing about names.
  ProcessResult other = Openssl({"verify", "-verify_hostname", "example.com", "-CAfile", ca, cert});
  EXPECT_NE(other.Status, 0) << other.Output;
  // The revocation list is the authority's own.
  ProcessResult crl = Openssl({"crl", "-in", WorkDir() + "crl/ca.crl", "-CAfile", ca, "-noout"});
  EXPECT_EQ(crl.Status, 0) << crl.Output;
}

TEST_F(GeneratedSetTest, KeysMatchTheirCertificates) {
  ASSERT_EQ(Result, kCertificatesMade);
  const std::string serverPub = PublicKeyOfCert(CertDir() + "test.cer");
  // Without this, two failed openssl calls with equal output could pass for a matching pair.
  ASSERT_NE(serverPub.find("BEGIN PUBLIC KEY"), std::string::npos) << serverPub;
  EXPECT_EQ(serverPub, PublicKeyOfKey(CertDir() + "test.key"));
  const std::string caPub = PublicKeyOfCert(CertDir() + "ca.cer");
  EXPECT_EQ(caPub, PublicKeyOfKey(WorkDir() + "key/ca.key"));
  // The authority and the server must not share one key.
  EXPECT_NE(caPub, serverPub);
}

TEST_F(GeneratedSetTest, CertificatesUseRsa2048Sha256AndTheSubjects) {
  ASSERT_EQ(Result, kCertificatesMade);
  // Also the expected issuer of both certificates. The authority signs itself, so for ca.cer
  // subject and issuer are equal.
  const std::string caSubject =
      std::string("C=RU, ST=Russia, L=Moscow, O=") + kCompany + ", OU=CA, CN=" + kAuthority;
  struct {
    const char* File;
    std::string Subject;
  } cases[] = {
      {"ca.cer", caSubject},
      // The authority's policy keeps country, organisation, unit and common name.
      {"test.cer", std::string("C=RU, O=") + kCompany + ", OU=IT Departament, CN=" + kTarget},
  };
  // Both certificates go through the same checks of key size, signature and names.
  for (const auto& c : cases) {
    const std::string file = CertDir() + c.File;
    ProcessResult text = Openssl({"x509", "-in", file, "-noout", "-text"});
    EXPECT_NE(text.Output.find("Public-Key: (2048 bit)"), std::string::npos) << c.File;
    EXPECT_NE(text.Output.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos)
        << c.File;
    // The utf8 option prints the Cyrillic company name as it is instead of escaping its bytes,
    // which the comparison below depends on.
    ProcessResult names = Openssl({"x509", "-in", file, "-noout", "-subject", "-issuer", "-nameopt",
                                   "utf8,sep_comma_plus_space"});
    EXPECT_EQ(names.Output, "subject=" + c.Subject + "\nissuer=" + caSubject + "\n");
  }
  ProcessResult ext =
      Openssl({"x509", "-in", CertDir() + "test.cer", "-noout", "-ext", "subjectAltName"});
  // These two entries are what the hostname and address checks against a loopback listener rely
  // on.
  EXPECT_NE(ext.Output.find("DNS:localhost, IP Address:127.0.0.1"), std::string::npos)
      << ext.Output;
}

TEST_F(GeneratedSetTest, BundlesOpenWithTheConfiguredPasswordOnly) {
  ASSERT_EQ(Result, kCertificatesMade);
  for (const char* bundle : {"p12/ca.p12", "p12/test.p12"}) {
    const std::string file = WorkDir() + bundle;
    ProcessResult right =
        Openssl({"pkcs12", "-in", file, "-noout", "-passin", std::string("pass:") + kPassword});
    EXPECT_EQ(right.Status, 0) << bundle << "\n" << right.Output;
    // This is the broker's default certificate password from the settings tests, so the case also
    // shows that the configured one was used in its place.
    ProcessResult wrong = Openssl({"pkcs12", "-in", file, "-noout", "-passin", "pass:60291735"});
    EXPECT_NE(wrong.Status, 0) << bundle;
  }
}

TEST_F(GeneratedSetTest, PasswordIsWrittenNowhere) {
  ASSERT_EQ(Result, kCertificatesMade);
  // Searches the whole log so far, not just the part that belongs to the shared run.
  EXPECT_EQ(LogText().find(kPassword), std::string::npos);
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(Root->Path())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(ReadFile(entry.path().string()).find(kPassword), std::string::npos) << entry.path();
  }
  // Keeps the loop from passing on a nearly empty folder. The minimum is the nine keys,
  // certificates and bundles, plus serial.txt, database.txt and openssl.conf, plus the three
  // copies: 9 + 3 + 3 = 15.
  EXPECT_GE(files, 15u);
}

TEST_F(GeneratedSetTest, SecondGenerationReusesTheWorkFolder) {
  ASSERT_EQ(Result, kCertificatesMade);
  TempDir dir;
  const std::string work = dir.Path() + "PX_SSL/", certs = dir.Path() + "exe/";
  // Works on a copy, because a second generation replaces keys and moves the counter, which would
  // break the cases that read the shared set.
  fs::copy(WorkDir(), work, fs::copy_options::recursive);
  fs::create_directory(certs);
  // A hand edit of the configuration survives.
  const std::string conf = ReadFile(work + "openssl.conf") + "# edited by hand\n";
  WriteFile(work + "openssl.conf", conf);

  // This folder holds no openssl, so the real tool comes from PATH again.
  CertificateGenerator gen = MakeGenerator(work, certs, dir.Path());
  ASSERT_EQ(gen.Generate(), kCertificatesMade) << gen.ToolOutput();

  EXPECT_EQ(ReadFile(work + "openssl.conf"), conf);
  // The copied counter stood at 02, so this run issues 02 and leaves 03.
  EXPECT_EQ(ReadFile(work + "serial.txt"), "03\n");
  auto index = Lines(ReadFile(work + "database.txt"));
  // The entry of the first certificate stays and the new one is appended after it.
  ASSERT_EQ(index.size(), 2u);
  EXPECT_NE(index[1].find("\t02\t"), std::string::npos) << index[1];
  EXPECT_TRUE(fs::is_regular_file(work + "cer/02.pem"));
  EXPECT_EQ(Openssl({"x509", "-in", certs + "test.cer", "-noout", "-serial"}).Output,
            "serial=02\n");
  // The new pieces belong together: new authority, new server key, new certificate.
  ProcessResult verify = Openssl({"verify", "-CAfile", certs + "ca.cer", certs + "test.cer"});
  EXPECT_EQ(verify.Status, 0) << verify.Output;
  EXPECT_EQ(PublicKeyOfCert(certs + "test.cer"), PublicKeyOfKey(certs + "test.key"));
  // A reused server key would still pass the pair check above, so the key is also compared with
  // the one from the first run.
  EXPECT_NE(ReadFile(certs + "test.key"), ReadFile(CertDir() + "test.key"));
}

// ---------------------------------------------------------------------------------------
// Cases that need no real keys: a missing tool, and a stand-in tool that records its runs.

class GeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The work folder is not made here, so cases can tell whether the generator got as far as
    // creating it.
    fs::create_directory(Certs());
    fs::create_directory(Tools());
    // Later checks of the log start here and do not see what earlier tests wrote.
    mark_ = LogText().size();
  }
  std::string Work() const { return dir_.Path() + "PX_SSL/"; }
  std::string Certs() const { return dir_.Path() + "exe/"; }
  std::string Tools() const { return dir_.Path() + "tools/"; }
  // Empty when the tool was never started.
  std::string Runs() const { return ReadFile(dir_.Path() + "runs"); }
  std::string NewLog() const { return LogSince(mark_); }

  // A stand-in for the tool: records working folder, password variable and arguments of
  // every run, writes some noise, and exits 1 on run number FailAt.
  void MakeRecordingTool(int FailAt) {
    // The path is pasted into the script between single quotes, so it must not contain one itself.
    // Runs are counted from 1, so FailAt 0 never matches and every run succeeds.
    const std::string root = dir_.Path();
    // The run number is kept in the file "count", where a missing file counts as 0 and makes the
    // first run 1. Each run appends two lines to "runs": folder and password variable, then the
    // arguments in brackets. The "-" form of the expansion prints <unset> only for a variable that
    // does not exist, so an empty password would look different.
    WriteFile(Tools() + "openssl",
              "#!/bin/sh\n"
              "n=$(( $(cat '" +
                  root +
                  "count' 2>/dev/null || echo 0) + 1 ))\n"
                  "echo $n > '" +
                  root +
                  "count'\n"
                  "{ printf 'cwd=%s pw=%s\\n' \"$(pwd -P)\" \"${PX_P12_PASSWORD-<unset>}\"\n"
                  "  for a in \"$@\"; do printf '[%s]' \"$a\"; done; printf '\\n'; } >> '" +
                  root +
                  "runs'\n"
                  "echo \"tool noise $n\"; echo \"tool error noise $n\" >&2\n"
                  "[ \"$n\" = \"" +
                  std::to_string(FailAt) +
                  "\" ] && exit 1\n"
                  "exit 0\n",
              0755);
  }

  CertificateGenerator Generator() const { return MakeGenerator(Work(), Certs(), Tools()); }

  TempDir dir_;
  size_t mark_ = 0;
};

// One way for the tool lookup to fail: which folders are searched, and whether a file of the right
// name lies there without permission to run.
struct TMissingTool {
  const char* Name;
  std::string ToolDir;     // relative to the temporary folder
  std::string SearchPath;  // folders relative to the temporary folder, ':'-separated
  bool PlainFileInToolDir;
};

void PrintTo(const TMissingTool& c, std::ostream* os) {
  *os << c.Name;
}

class MissingToolTest : public GeneratorTest, public ::testing::WithParamInterface<TMissingTool> {};

TEST_P(MissingToolTest, Gives6034AndCreatesNothing) {
  const TMissingTool& c = GetParam();
  const std::string toolDir = dir_.Path() + c.ToolDir;
  // Mode 0644 makes a file that exists but cannot be executed, which the lookup has to pass over.
  if (c.PlainFileInToolDir) WriteFile(Tools() + "openssl", "#!/bin/sh\nexit 0\n", 0644);
  std::string search;
  // Puts the temporary folder before each part: "nobin:tools" becomes two absolute folders joined
  // by a colon. An empty text yields no parts, so the search path stays empty.
  std::stringstream parts(c.SearchPath);
  for (std::string part; std::getline(parts, part, ':');)
    search += (search.empty() ? "" : ":") + dir_.Path() + part;

  CertificateGenerator gen = MakeGenerator(Work(), Certs(), toolDir);
  // Replaces PATH, since an openssl installed on the machine would otherwise be found.
  gen.SetToolSearchPath(search);
  EXPECT_EQ(gen.Generate(), kCertGenerateFailed);

  // The tool is looked up before anything is created, so a failed lookup leaves no trace on disk.
  EXPECT_FALSE(fs::exists(Work()));
  EXPECT_TRUE(fs::is_empty(Certs()));
  const std::string log = NewLog();
  ExpectErrorBlock(log, "Generate", "OpenSSL files not found ");
  // A missing tool gives only the error block. The warning note belongs to failures after the
  // lookup.
  EXPECT_EQ(log.find("[WARNING]"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Lookup, MissingToolTest,
                         ::testing::Values(TMissingTool{"EmptyFolderEmptyPath", "tools", "", false},
                                           TMissingTool{"NoSuchFolders", "nowhere", "nobin:tools",
                                                        false},
                                           TMissingTool{"NotExecutable", "tools", "", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(GeneratorTest, RunsTheSevenStepsInTheWorkFolder) {
  MakeRecordingTool(0);
  CertificateGenerator gen = Generator();
  gen.SetToolSearchPath("");  // the tool must come from ToolDir
  // The capture works on the file descriptors, so it would also catch output that a child process
  // writes directly to the console.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int result = gen.Generate();
  const std::string console =
      testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();

  // Resolves symbolic links as the script's "pwd -P" does, so that the two paths agree. It has to
  // come after Generate(), because the folder must exist.
  const std::string cwd = fs::canonical(Work()).string();
  // The authority's "1/2" is expected as "1\/2"; unescaped, the "2" would start a new part of the
  // subject.
  const std::string caSubject =
      std::string("/C=RU/ST=Russia/L=Moscow/O=") + kCompany + "/OU=CA/CN=Orvex PX Authority 1\\/2";
  const std::string serverSubject =
      std::string("/C=RU/ST=Russia/L=Moscow/O=") + kCompany + "/OU=IT Departament/CN=" + kTarget;
  const std::string noPw = "cwd=" + cwd + " pw=<unset>\n";
  // Only the two pkcs12 runs may see the password, and they get it through the environment. The
  // recorded arguments hold just the variable's name.
  const std::string withPw = "cwd=" + cwd + " pw=" + kPassword + "\n";
  // The order matters because each step uses earlier results: the authority's key, its
  // certificate, the revocation list and its bundle, then the server's key and request, the signed
  // certificate and the server's bundle. The -days 360 on the signing step takes precedence over
  // default_days=365 in the configuration.
  EXPECT_EQ(Runs(),
            noPw + "[genrsa][-out][key/ca.key][2048]\n" +  //
                noPw +
                "[req][-config][openssl.conf][-new][-x509][-days][365][-key][key/ca.key][-out]"
                "[cer/ca.cer][-subj][" +
                caSubject +
                "][-utf8][-sha256][-addext][basicConstraints=critical,CA:TRUE][-addext]"
                "[keyUsage=critical,keyCertSign,cRLSign][-addext][subjectKeyIdentifier=hash]\n" +
                noPw + "[ca][-config][openssl.conf][-gencrl][-out][crl/ca.crl]\n" +  //
                withPw +
                "[pkcs12][-export][-password][env:PX_P12_PASSWORD][-in][cer/ca.cer][-inkey]"
                "[key/ca.key][-out][p12/ca.p12]\n" +
                noPw +
                "[req][-config][openssl.conf][-new][-newkey][rsa:2048][-keyout][key/test.key]"
                "[-nodes][-out][csr/test.csr][-subj][" +
                serverSubject + "][-utf8][-sha256]\n" + noPw +
                "[ca][-policy][policy_any][-config][openssl.conf][-batch][-in][csr/test.csr]"
                "[-days][360][-out][cer/test.cer][-extfile][server.ext][-extensions]"
                "[server_ext]\n" +
                withPw +
                "[pkcs12][-export][-password][env:PX_P12_PASSWORD][-out][p12/test.p12][-in]"
                "[cer/test.cer][-inkey][key/test.key]\n");

  // The stand-in made no files, so the first copy fails and stops the others.
  EXPECT_EQ(result, kCertCopyFailed);
  EXPECT_TRUE(fs::is_empty(Certs()));
  const std::string log = NewLog();
  EXPECT_NE(log.find("> [ERROR] Копирование файла ключа из " + Work() + "key/test.key в " +
                     Certs() + "test.key (code = 12) \r\n"),
            std::string::npos)
      << log;
  // The two certificate copies would name a source under cer/, so their absence shows that copying
  // stopped at the key.
  EXPECT_EQ(log.find("Копирование файла ключа из " + Work() + "cer/"), std::string::npos) << log;
  // The note carries the code of the failed copy step, not the 12 from the single file above.
  EXPECT_NE(log.find(std::string("> ") + kWarning + " (code = 6036) \r\n"), std::string::npos)
      << log;

  // The tool's chatter is kept from the console and from the log.
  EXPECT_EQ(console.find("tool noise"), std::string::npos) << console;
  EXPECT_EQ(log.find("tool noise"), std::string::npos) << log;
  // The output is still available to the caller, and the 7 shows that it includes the last run.
  EXPECT_NE(gen.ToolOutput().find("tool noise 7"), std::string::npos) << gen.ToolOutput();
  EXPECT_NE(gen.ToolOutput().find("tool error noise 7"), std::string::npos);

  // The work folder was laid out before the runs.
  EXPECT_EQ(ReadFile(Work() + "serial.txt"), "01\n");
  EXPECT_EQ(ReadFile(Work() + "database.txt"), "");
  EXPECT_TRUE(fs::is_regular_file(Work() + "openssl.conf"));
}

class FailingStepTest : public GeneratorTest, public ::testing::WithParamInterface<int> {};

TEST_P(FailingStepTest, StopsTheLaterStepsAndTheCopies) {
  const int step = GetParam();
  MakeRecordingTool(step);
  CertificateGenerator gen = Generator();
  EXPECT_EQ(gen.Generate(), kCertToolFailed);

  // Two recorded lines per run: a failure at step 3 leaves 6 lines, so steps 4 to 7 never started.
  EXPECT_EQ(Lines(Runs()).size(), 2u * step);
  EXPECT_TRUE(fs::is_empty(Certs()));
  const std::string log = NewLog();
  // The 1 is the exit status that the script returned.
  EXPECT_NE(log.find(std::string("> ") + kWarning + " (code = 1) \r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Копирование"), std::string::npos) << log;
}

// The end of the range is excluded, so this covers steps 1 to 7.
INSTANTIATE_TEST_SUITE_P(Steps, FailingStepTest, ::testing::Range(1, 8));

TEST_F(GeneratorTest, ToolThatCannotStartGivesCode1) {
  // The file is executable, so the lookup accepts it. It fails only when started, because its
  // interpreter does not exist.
  WriteFile(Tools() + "openssl", "#!/nonexistent/interpreter\n", 0755);
  CertificateGenerator gen = Generator();
  EXPECT_EQ(gen.Generate(), kCertToolFailed);
  // By then the work folder had already been laid out, unlike the case where no tool is found.
  EXPECT_TRUE(fs::is_regular_file(Work() + "openssl.conf"));
  EXPECT_TRUE(fs::is_empty(Certs()));
  const std::string log = NewLog();
  EXPECT_NE(log.find(std::string("> ") + kWarning + " (code = 1) \r\n"), std::string::npos) << log;
}

// Describes something that keeps the work folder from being prepared, with the code, action and
// message expected for it.
struct TPrepareFailure {
  const char* Name;
  const char* Obstacle;  // made in the work folder before the generation; "" : none
  bool ObstacleIsFolder;
  bool ParentMissing;
  int Code;
  const char* Action;
  const char* Message;  // what follows "Cannot create " + the work folder; null: not checked
};

void PrintTo(const TPrepareFailure& c, std::ostream* os) {
  *os << c.Name;
}

class PrepareFailureTest : public GeneratorTest,
                           public ::testing::WithParamInterface<TPrepareFailure> {};

TEST_P(PrepareFailureTest, ReportsAndRunsNothing) {
  const TPrepareFailure& c = GetParam();
  MakeRecordingTool(0);
  // The folder "missing" is never made, and the generator is expected to fail rather than create
  // the parent as well.
  const std::string work = c.ParentMissing ? dir_.Path() + "missing/PX_SSL/" : Work();
  if (*c.Obstacle) {
    fs::create_directories(work);
    // The obstacle folder is given a subfolder, so it is not empty and cannot be cleared by
    // removing or renaming over an empty folder.
    if (c.ObstacleIsFolder)
      fs::create_directories(work + c.Obstacle + "/inside");
    else
      WriteFile(work + c.Obstacle, "in the way\n");
  }
  CertificateGenerator gen = MakeGenerator(work, Certs(), Tools());
  EXPECT_EQ(gen.Generate(), c.Code);

  // The script creates this file on its first run, so its absence means that no step was started.
  EXPECT_FALSE(fs::exists(dir_.Path() + "runs"));
  EXPECT_TRUE(fs::is_empty(Certs()));
  const std::string log = NewLog();
  // Rows with a null message check only the action line and leave the message open. An empty
  // message is different: it expects the work folder's own path and nothing after it.
  if (c.Message)
    ExpectErrorBlock(log, c.Action, "Cannot create " + work + c.Message);
  else
    EXPECT_NE(log.find(std::string("> Action: ") + c.Action + "\r\n"), std::string::npos) << log;
  // The code that Generate() returned must also be the one in the warning note.
  EXPECT_NE(
      log.find(std::string("> ") + kWarning + " (code = " + std::to_string(c.Code) + ") \r\n"),
      std::string::npos)
      << log;
}

// The cases follow the stages of preparation: the folders, the two text files, which share one
// code, and the configuration file, which has its own.
INSTANTIATE_TEST_SUITE_P(
    WorkFolder, PrepareFailureTest,
    ::testing::Values(TPrepareFailure{"ParentMissing", "", false, true, kCertFolderFailed,
                                      "Create directory", ""},
                      TPrepareFailure{"SubfolderIsAFile", "key", false, false, kCertFolderFailed,
                                      "Create directory", "key"},
                      TPrepareFailure{"IndexIsAFolder", "database.txt", true, false,
                                      kCertTextFileFailed, "Create TXT-File", nullptr},
                      TPrepareFailure{"SerialIsAFolder", "serial.txt", true, false,
                                      kCertTextFileFailed, "Create TXT-File", nullptr},
                      TPrepareFailure{"ConfIsAFolder", "openssl.conf", true, false,
                                      kCertConfigFileFailed, "Create Conf-File", nullptr}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------------------
// The tool lookup on its own.

TEST(FindOpenSSLTest, PrefersTheFolderThenThePathInOrder) {
  TempDir dir;
  for (const char* sub : {"first", "second", "third", "plain"})
    fs::create_directory(dir.Path() + sub);
  for (const char* sub : {"first", "second", "third"})
    WriteFile(dir.Path() + sub + "/openssl", "#!/bin/sh\n", 0755);
  // Exists under the right name but is not executable, so the lookup must treat it as absent.
  WriteFile(dir.Path() + "plain/openssl", "#!/bin/sh\n", 0644);
  const std::string p = dir.Path();
  // All three candidates could run, so this shows that the tool folder wins over the search path.
  EXPECT_EQ(FindOpenSSL(p + "first", p + "second:" + p + "third"), p + "first/openssl");
  // Skips the plain file and the folder that does not exist, then takes "third" because it is
  // listed before "second".
  EXPECT_EQ(FindOpenSSL(p + "plain", p + "nowhere:" + p + "third:" + p + "second"),
            p + "third/openssl");
  // Nothing executable in either place gives an empty string, not an exception.
  EXPECT_EQ(FindOpenSSL(p + "plain", p + "plain"), "");
  // Relative folders would depend on the current folder.
  EXPECT_EQ(FindOpenSSL("", "relative:bin"), "");
}

}  // namespace
}  // namespace px
