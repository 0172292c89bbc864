/*
 * Compares whole command lines for the service's folder, a default folder and folders given by the
 * user.
 */
#include "install/setup_code_command.h"

#include <gtest/gtest.h>

namespace vigla {
namespace {

TEST(SetupCodeCommandTest, FitsHowTheAgentRuns) {
  struct Case {
    const char* executable;
    const char* data_dir;
    // Makes no difference for the service's folder: the first two rows differ in it, yet both
    // expect sudo and no VIGLA_DATA_DIR.
    bool given;
    // In the last row the spaces, the apostrophe, the dollar sign and the non-ASCII letters are
    // outside ShellWord's plain list, so both words are quoted, while their bytes other than the
    // apostrophe pass through unchanged.
    const char* command;
  } cases[] = {
      {"/opt/sparvel-vigla/sparvel-vigla", "/var/lib/sparvel-vigla", true,
       "sudo /opt/sparvel-vigla/sparvel-vigla setup-code"},  // the service
      {"/root/vigla/build/src/app/sparvel-vigla", "/var/lib/sparvel-vigla", false,
       "sudo /root/vigla/build/src/app/sparvel-vigla setup-code"},  // run.sh as root
      {"/home/ayse/vigla/build/src/app/sparvel-vigla", "/home/ayse/.sparvel-vigla", false,
       "/home/ayse/vigla/build/src/app/sparvel-vigla setup-code"},
      {"/home/ayse/vigla/build/src/app/sparvel-vigla", "/tmp/vigla-demo", true,
       "VIGLA_DATA_DIR=/tmp/vigla-demo /home/ayse/vigla/build/src/app/sparvel-vigla setup-code"},
      {"/home/ayşe/Vigla Kopyası/sparvel-vigla", "/tmp/it's $HOME", true,
       "VIGLA_DATA_DIR='/tmp/it'\\''s $HOME' '/home/ayşe/Vigla Kopyası/sparvel-vigla' setup-code"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SetupCodeCommand(c.executable, c.data_dir, c.given), c.command);
  }
}

}  // namespace
}  // namespace vigla
