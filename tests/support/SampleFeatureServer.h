// The sample feature server (px_sample_fs) started on a port the system picks. For test
// programs whose target defines PX_SAMPLE_FS, the program's path.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace px::test {

struct SampleFeatureServer {
  // mode: px_sample_fs's --mode; record: a file that receives every request body it is sent;
  // host: as its --host takes it, and as it goes into the addresses.
  explicit SampleFeatureServer(const std::string& mode = "echo", const std::string& record = "",
                               const std::string& host = "127.0.0.1")
      : host(host) {
    std::vector<std::string> argv{PX_SAMPLE_FS, "--port", "0", "--mode", mode, "--host", host};
    if (!record.empty()) argv.insert(argv.end(), {"--record", record});
    proc = std::make_unique<ChildProcess>(argv);
    port = proc->ReadListeningPort();
  }
  std::string Url() const {
    return "http://" + host + ":" + std::to_string(port) + "/soap/IStructuresInfo";
  }
  std::string Wsdl() const {
    return "http://" + host + ":" + std::to_string(port) + "/wsdl/IStructuresInfo";
  }

  std::string host;
  // Reset to stop it: a feature server that went away.
  std::unique_ptr<ChildProcess> proc;
  int port = 0;
};

}  // namespace px::test
