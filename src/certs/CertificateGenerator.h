// CertificateGenerator: makes the broker's own certificate authority, server certificate and
// server key with the openssl command-line tool, in a work folder the tool keeps its state in.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "logging/Log.h"

namespace px {

// Result codes of the generator (0 is success).
enum CertificateResult : int {
  kCertificatesMade = 0,
  kCertToolFailed = 1,           // a run of the tool failed to start or exited non-zero
  kCertConfigFileFailed = 6031,  // writing a configuration file failed
  kCertFolderFailed = 6032,      // creating a folder failed
  kCertTextFileFailed = 6033,    // writing a text file failed
  kCertGenerateFailed = 6034,    // any other error, the tool not found among them
  kCertWorkFolderFailed = 6035,  // any other error while preparing the work folder
  kCertCopyFailed = 6036,        // copying a result file failed
};

// The openssl tool to run: Dir + "openssl" when executable, else the first executable
// "openssl" in the absolute folders of SearchPath (a PATH-style list). Empty: not found.
std::string FindOpenSSL(const std::string& Dir, const std::string& SearchPath);

struct IniEntry;

class CertificateGenerator {
 public:
  // Reports its failures to log, which must outlive it.
  explicit CertificateGenerator(Log& log) : log_(log) {}

  // Work folder of the tool; empty at the start of Generate: ExeDir() + "MicroServerSSL".
  const std::string& SSLPath() const { return ssl_path_; }
  void SetSSLPath(std::string Value) { ssl_path_ = std::move(Value); }
  // Common name of the authority.
  const std::string& Authority() const { return authority_; }
  void SetAuthority(std::string Value) { authority_ = std::move(Value); }
  // Organisation name in both certificates.
  const std::string& Company() const { return company_; }
  void SetCompany(std::string Value) { company_ = std::move(Value); }
  // Common name of the server certificate.
  const std::string& Target() const { return target_; }
  void SetTarget(std::string Value) { target_ = std::move(Value); }
  // Password of both PKCS#12 bundles; reaches the tool only through PX_P12_PASSWORD.
  const std::string& Password() const { return password_; }
  void SetPassword(std::string Value) { password_ = std::move(Value); }

  // Folder that receives ca.cer, test.cer and test.key; empty: ExeDir().
  const std::string& CertDir() const { return cert_dir_; }
  void SetCertDir(std::string Value) { cert_dir_ = std::move(Value); }
  // Folder searched for the tool before the search list; empty: ExeDir().
  const std::string& ToolDir() const { return tool_dir_; }
  void SetToolDir(std::string Value) { tool_dir_ = std::move(Value); }
  // PATH-style search list for the tool; unset: the process's PATH.
  void SetToolSearchPath(std::optional<std::string> Value) { tool_search_path_ = std::move(Value); }

  // Prepares the work folder, runs the tool seven times and copies the results. Never
  // throws; the result is one of CertificateResult and is also written to the log.
  int Generate();

  // What the last run of the tool wrote (kept for diagnosis, never logged).
  const std::string& ToolOutput() const { return tool_output_; }

 private:
  int PrepareWorkDir(const std::string& WorkDir);
  int MakeDirectory(const std::string& Dir);
  int CreateTxtFile(const std::string& FileName, const std::string& Text);
  // An openssl configuration file from its entries.
  int CreateConfFile(const std::string& FileName, const IniEntry* Begin, const IniEntry* End);
  int CopyKeyFile(const std::string& Source, const std::string& Target, mode_t Mode);
  void RunOpenSSL(const std::vector<std::string>& Args, bool WithPassword = false);

  Log& log_;
  std::string ssl_path_;
  std::string authority_;
  std::string company_;
  std::string target_;
  std::string password_;
  std::string cert_dir_;
  std::string tool_dir_;
  std::optional<std::string> tool_search_path_;

  std::string tool_;  // the tool found for this generation
  int result_ = 0;    // running result of the tool runs
  std::string tool_output_;
};

}  // namespace px
