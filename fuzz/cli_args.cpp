// Command lines: the input is the argument list, one argument per NUL-separated field. Whatever
// the parser accepts or refuses, the help and error texts built from it must be printable.
#include "cli/args.h"
#include "cli/output.h"
#include "cli/run.h"
#include "fuzz_util.h"
#include "support/context.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args = fuzz::fields(fuzz::asText(data, size), '\0');
  if (size == 0) args.clear();
  if (args.size() > 64) return 0;

  auto parsed = cli::parseArgs(args);
  if (!parsed || parsed->help || parsed->version) {
    // The parser's verdict as the user sees it; no handler runs on these paths.
    support::Context ctx;
    cli::StringReader in;
    cli::StringWriter out, err;
    int code = cli::Run(ctx, args, in, out, err);
    FUZZ_CHECK(code == 0 || code == 2);
    FUZZ_CHECK(fuzz::terminalSafe(out.str()));
    FUZZ_CHECK(fuzz::terminalSafe(err.str()));
    if (!parsed) FUZZ_CHECK(code == 2 && err.str().starts_with("error: "));
    return 0;
  }

  const cli::Parsed& p = *parsed;
  FUZZ_CHECK(p.def != nullptr);
  FUZZ_CHECK(!p.commandPath.empty());
  const cli::CommandDef& def = p.sub ? *p.sub : *p.def;
  FUZZ_CHECK(static_cast<int>(p.args.size()) >= def.minArgs);
  (void)cli::usageFor(def, p.commandPath);
  for (const auto& [name, value] : p.values) {
    FUZZ_CHECK(p.isSet(name));
    FUZZ_CHECK(p.value(name) == value);
  }
  return 0;
}
