// What a user types or pipes in answer to a prompt: a line, or a whole secret. Reading never
// returns more than was given, and a line never holds its line ending.
#include "cli/output.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(fuzz::asText(data, size));
  {
    cli::StringReader in(input);
    auto line = cli::readLine(in);
    if (line) {
      FUZZ_CHECK(line->size() <= input.size());
      FUZZ_CHECK(line->find('\n') == std::string::npos);
      FUZZ_CHECK(input.starts_with(*line));
    }
  }
  {
    cli::StringReader in(input);
    cli::StringWriter prompt;
    auto secret = cli::readSecret(in, prompt, "Value: ");
    if (secret) FUZZ_CHECK(secret->size() <= input.size());
  }
  {
    cli::StringReader in(input);
    cli::StringWriter prompt;
    (void)cli::promptLine(in, prompt, "Token: ");
  }
  std::string shown = cli::clean(input);
  FUZZ_CHECK(fuzz::terminalSafe(shown));
  return 0;
}
