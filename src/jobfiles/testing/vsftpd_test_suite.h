#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "jobfiles/ftps_conn.h"
#include "jobfiles/testing/vsftpd_server.h"

namespace vigla::testing {

// A vsftpd server shared by the tests of one suite (Suite::Config() says how
// to set it up). Every test of the suite fails when it could not start.
template <typename Suite>
class VsftpdTestSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Result<std::unique_ptr<VsftpdServer>> server = VsftpdServer::Start(Suite::Config());
    if (server) {
      server_ = server->release();
    } else {
      start_error_ = server.error().message();
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr) << "vsftpd: " << start_error_; }

  static VsftpdServer& server() { return *server_; }
  static FtpsOptions Options() {
    FtpsOptions options;
    options.port = server_->port();
    return options;
  }
  static void Put(const std::string& path, const std::string& data) {
    Status s = server_->PutFile(path, data);
    ASSERT_TRUE(s.ok()) << s.message();
  }
  // The commands the server received after `mark` commands.
  static std::vector<std::string> CommandsSince(size_t mark) {
    std::vector<std::string> all = server_->Commands();
    return std::vector<std::string>(all.begin() + static_cast<long>(std::min(mark, all.size())), all.end());
  }

 private:
  static inline VsftpdServer* server_ = nullptr;
  static inline std::string start_error_;
};

}  // namespace vigla::testing
