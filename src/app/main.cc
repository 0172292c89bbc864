/*
 * Sets up libcurl before the agent runs; RunAgent's result becomes the exit status.
 */
#include <curl/curl.h>

#include "app/agent.h"

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return vigla::RunAgent(std::vector<std::string>(argv, argv + argc));
}
