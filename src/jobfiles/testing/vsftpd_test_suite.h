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
      g_server = server->release();
    } else {
      g_start_error = server.error().message();
    }
  }
  static void TearDownTestSuite() {
    delete g_server;
    g_server = nullptr;
  }
  void SetUp() override { ASSERT_NE(g_server, nullptr) << "vsftpd: " << g_start_error; }

  static VsftpdServer& Server() { return *g_server; }
  static FtpsOptions Options() {
    FtpsOptions options;
    options.port = g_server->Port();
    return options;
  }
  static void Put(const std::string& path, const std::string& data) {
    Status s = g_server->PutFile(path, data);
    ASSERT_TRUE(s.ok()) << s.message();
  }
  // The commands the server received after `mark` commands.
  static std::vector<std::string> CommandsSince(size_t mark) {
    std::vector<std::string> all = g_server->Commands();
    return std::vector<std::string>(all.begin() + static_cast<long>(std::min(mark, all.size())), all.end());
  }

 private:
  static inline VsftpdServer* g_server = nullptr;
  static inline std::string g_start_error;
};

}  // namespace vigla::testing
