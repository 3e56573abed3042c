// The manual page vmr(1): commands and options come from the command table and its help texts;
// exit codes, environment and files are the program's fixed interface and are written here.
#include <map>
#include <set>

#include <fmt/format.h>

#include "model.h"
#include "support/version.h"

namespace docgen {

namespace {

// Text in a roff body line: backslashes and hyphens escaped, and a leading "." or "'" kept from
// being read as a request.
std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

// Text inside a double-quoted macro argument.
std::string quotedArg(std::string_view text) {
  std::string out = "\"";
  for (char c : roff(text)) {
    if (c == '"')
      out += "\\(dq";
    else
      out += c;
  }
  return out + "\"";
}

// Explanations for options the help text leaves without one. Keyed by command path and option
// name; a key that names no option of the table stops the build, so they cannot outlive the table.
const std::map<std::pair<std::string, std::string>, std::string>& optionNotes() {
  static const std::map<std::pair<std::string, std::string>, std::string> notes = {
      {{"stack create", "repo-url"}, "repository URL recorded with the stack"},
      {{"stack create", "branch"}, "the stack's default git branch"},
      {{"tokens create", "name"}, "name of the token (required)"},
      {{"tokens create", "scopes"},
       "comma-separated scopes, at least one of read, plan, deploy and secrets (required)"},
      {{"tokens create", "expires"},
       "expiry as a count and a unit (s, m, h, d or w, for example 30d) or as an ISO 8601 date; "
       "without it the token does not expire"},
  };
  return notes;
}

std::string commandPath(const Scope& s) {
  return s.subcommand.empty() ? s.command : s.command + " " + s.subcommand;
}

std::string optionTag(const Option& o) {
  std::string tag = "\\fB" + roff("--" + o.name) + "\\fR";
  if (o.takesValue) tag += " \\fI" + roff(o.metavar) + "\\fR";
  return tag;
}

void appendOption(std::string& out, const Option& o, std::string_view help) {
  out += ".TP\n" + optionTag(o) + "\n";
  if (!help.empty()) out += roff(help) + "\n";
}

void appendCommand(std::string& out, const Scope& s, std::size_t globalCount,
                   std::set<std::pair<std::string, std::string>>& notesUsed) {
  std::string heading = "vmr " + commandPath(s) + " [options]";
  if (!s.positionals.empty()) heading += " " + s.positionals;
  if (!s.children.empty()) {
    heading += " {";
    for (std::size_t i = 0; i < s.children.size(); ++i) heading += (i ? "," : "") + s.children[i]->name;
    heading += "}";
  }
  out += ".SS " + quotedArg(heading) + "\n";
  out += roff(s.summary) + "\n";
  for (std::size_t i = globalCount; i < s.options.size(); ++i) {
    const Option& o = s.options[i];
    std::string help = o.help;
    if (auto it = optionNotes().find({commandPath(s), o.name}); it != optionNotes().end()) {
      notesUsed.insert(it->first);
      if (help.empty()) help = it->second;
    }
    appendOption(out, o, help);
  }
}

const char* const description = R"(.B vmr
is the command-line client of the Velmora Dorazi deployment service.
A repository keeps a YAML manifest, \fIvelmora.yaml\fR, that names a stack, its environments and
its resources.
.B vmr
checks the manifest locally and reports every problem with its path, previews a deployment
(\fBvmr plan\fR), deploys an environment and follows the deployment (\fBvmr deploy \-\-wait\fR),
shows deployments and their events, rolls back and destroys, manages secrets and deploy tokens,
stores credentials (\fBvmr login\fR), manages stacks and bootstraps a repository with a starter
manifest and a CI workflow (\fBvmr init\fR).
.PP
Results go to standard output, as text or, with \fB\-\-json\fR, as one JSON document.
Errors and warnings go to standard error as lines beginning with \(lqerror: \(rq and
\(lqwarning: \(rq.
The exit status classifies the outcome (see
.BR "EXIT STATUS" ).
.PP
Options may stand before, between or after the command words; after \fB\-\-\fR every word is
an argument.
\fBvmr\fR \fIcommand\fR \fB\-\-help\fR prints the options that a command accepts.
)";

const char* const fixedSections = R"(.SH EXIT STATUS
.TP
.B 0
Success; also \fB\-\-version\fR and \fB\-\-help\fR.
.TP
.B 1
An error of no other class; a deployment waited for ended failed or cancelled.
.TP
.B 2
Bad command line; invalid input found by the program; manifest problems; validation errors
reported by the service (also HTTP status 400, 404, 413 and 422); plan errors reported by the
service.
.TP
.B 3
Conflicts reported by the service (also HTTP status 409 and 423); waiting for a deployment
timed out.
.TP
.B 4
Authentication: no token known, an unreadable credentials file, login without a token, the
credentials could not be written; the service refused the token (also HTTP status 401 and 403).
.TP
.B 5
The service could not be reached or gave no usable answer; any other service error.
.TP
.B 130
Interrupted by a signal.
.SH ENVIRONMENT
Values are trimmed of surrounding white space; a blank value counts as unset.
.TP
.B VELMORA_TOKEN
Bearer token, used when \fB\-\-token\fR is not given; it takes precedence over the stored token.
In CI, pass the repository secret of the same name.
.TP
.B VELMORA_BASE_URL
API origin, used when \fB\-\-base\-url\fR is not given.
A token taken from the credentials file keeps the origin stored with it, and then this variable
is ignored with a warning.
.TP
.BR GITHUB_SHA ", " GITEA_SHA ", " CI_COMMIT_SHA
The commit recorded with a deployment: the first of these variables that is set; without them,
the commit that \fBgit\fR reports for HEAD.
.TP
.BR GITHUB_REF ", " GITEA_REF ", " CI_COMMIT_REF_NAME
The branch recorded with a deployment: the first of these variables that is set, with a leading
\fIrefs/heads/\fR removed; without them, the branch that \fBgit\fR reports.
.SH FILES
.TP
.I ~/.config/velmora/credentials.json
The API origin, token and default stack stored by \fBvmr login\fR, as a JSON object with the
members \fIbase_url\fR, \fIstack\fR and \fItoken\fR.
The file is readable by its owner only.
.TP
.I velmora.yaml
The manifest, read from the current directory unless \fB\-\-manifest\fR names another file.
.TP
.I .github/workflows/velmora\-deploy.yml
The CI workflow written by \fBvmr init\fR (\fI.gitea/workflows\fR with \fB\-\-gitea\fR).
)";

}  // namespace

std::expected<std::string, std::string> manualPage(const Model& model) {
  std::string out;
  out += ".\\\" Manual page for vmr.\n";
  out += ".\\\" Generated by docgen from vmr's command table; do not edit.\n";
  out += fmt::format(".TH VMR 1 \"\" {} \"User Commands\"\n", quotedArg(fmt::format("vmr {}", support::programVersion)));
  out += ".SH NAME\nvmr \\- deploy to Velmora Dorazi from a repository manifest\n";
  out += ".SH SYNOPSIS\n";
  out += ".B vmr\n.RI [ options ]\n.I command\n.RI [ subcommand ]\n.RI [ arguments ]\n";
  out += ".br\n.B vmr \\-\\-version\n.br\n.B vmr \\-\\-help\n";
  out += ".SH DESCRIPTION\n";
  out += description;

  out += ".SH OPTIONS\nThese options are accepted by every command.\n";
  for (const auto& o : model.globals) {
    if (o.name == "quiet") {
      // The parser also takes the short spelling.
      out += ".TP\n\\fB\\-q\\fR, " + optionTag(o) + "\n" + roff(o.help) + "\n";
      continue;
    }
    appendOption(out, o, o.help);
  }
  out += ".TP\n\\fB\\-\\-version\\fR\nshow the version and exit\n";
  out += ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nshow this help and exit\n";

  out += ".SH COMMANDS\n";
  std::set<std::pair<std::string, std::string>> notesUsed;
  for (const auto& s : model.scopes)
    if (!s.command.empty()) appendCommand(out, s, model.globals.size(), notesUsed);
  for (const auto& [key, text] : optionNotes())
    if (!notesUsed.contains(key))
      return std::unexpected(fmt::format("option note for {} --{} names no option of the table", key.first, key.second));

  out += fixedSections;
  out += ".SH SEE ALSO\n.BR git (1)\n";
  return out;
}

}  // namespace docgen
