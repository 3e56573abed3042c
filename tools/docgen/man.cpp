// The manual page vmr(1): commands and options come from the command table and its help texts;
// exit codes, environment and files are the program's fixed interface and are written here.
#include <map>
#include <set>

#include <fmt/format.h>

#include "model.h"
#include "roff.h"

namespace docgen {

namespace {

// Explanations for options the help text leaves without one. Keyed by command path and option
// name; a key that names no option of the table stops the build, so they cannot outlive the table.
const std::map<std::pair<std::string, std::string>, std::string>& optionNotes() {
  // The map is built on the first call and shared afterwards. Its texts are plain words, because
  // appendOption passes them through roff(); an escape written here would be escaped again. A key
  // holds the path as commandPath joins it, with one blank, and the option name without its
  // leading dashes.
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

// How a command reads its input and asks for confirmation: the part of its behaviour that the
// option list does not show. Keyed by command path; a key that names no command stops the build.
const std::map<std::string, std::string>& commandNotes() {
  // Unlike the option notes, these texts are finished roff and appendCommand adds them unescaped.
  // Each must therefore carry its own escapes, open with .PP to stand apart from the summary, and
  // end with a line break so that the macro after it starts on a line of its own. Option names
  // mentioned inside the texts are not checked against the table; only the keys are.
  static const std::map<std::string, std::string> notes = {
      {"login",
       ".PP\nThe token comes from \\fB\\-\\-token\\fR; without it, from a prompt that does not echo "
       "when standard input is a terminal, else from the first line of standard input (so "
       "\\fBvmr\\ login\\ <\\ token\\-file\\fR works and keeps the token out of process listings). "
       "The token is stored as it is, without a request to the service, in the credentials file "
       "(see \\fBFILES\\fR), together with the origin (\\fB\\-\\-base\\-url\\fR) and, with "
       "\\fB\\-\\-stack\\fR, a default stack.\n"},
      {"secrets set",
       ".PP\nThe value comes from \\fB\\-\\-value\\fR; without it, from a prompt that does not echo "
       "when standard input is a terminal, else from all of standard input (a file or a pipe), "
       "with trailing line breaks removed. An empty value is refused. The value is never printed "
       "and cannot be read back.\n"},
      {"destroy",
       ".PP\nNeeds a personal token (not a deploy token), \\fB\\-\\-env\\fR, and "
       "\\fB\\-\\-confirm\\fR \\fISTACK\\fR\\-\\fIENVIRONMENT\\fR repeating them. At a terminal it "
       "then asks \\(lqDestroy STACK/ENV? This cannot be undone. [y/N]\\(rq and goes on only after "
       "\\fBy\\fR or \\fByes\\fR; without a terminal (CI, pipes) \\fB\\-\\-yes\\fR is required "
       "instead.\n"},
  };
  return notes;
}

// This string is both the visible part of a heading and the lookup key for both note maps, so a
// change of its form would make the notes unfindable. A scope without a subcommand gives just
// "login", one with a subcommand gives "secrets set".
std::string commandPath(const Scope& s) {
  return s.subcommand.empty() ? s.command : s.command + " " + s.subcommand;
}

// Name and metavar are escaped separately, so that the font changes around them stay markup: the
// option comes out bold, its value italic.
std::string optionTag(const Option& o) {
  std::string tag = "\\fB" + roff("--" + o.name) + "\\fR";
  if (o.takesValue) tag += " \\fI" + roff(o.metavar) + "\\fR";
  return tag;
}

// The tag as printed, for the indent.
std::size_t tagWidth(const Option& o) {
  // Counts the printed characters, not the escapes and font changes that optionTag adds. An option
  // "env" with metavar "NAME" prints as "--env NAME", which is 2 + 3 + 1 + 4 = 10. Keep it in step
  // with optionTag.
  return 2 + o.name.size() + (o.takesValue ? 1 + o.metavar.size() : 0);
}

// Entries before `from` are skipped; the result is 0 when nothing is left to measure.
std::size_t widestTag(const std::vector<Option>& options, std::size_t from = 0) {
  std::size_t widest = 0;
  for (std::size_t i = from; i < options.size(); ++i) widest = std::max(widest, tagWidth(options[i]));
  return widest;
}

// With an empty help text only the tag is written, since a blank line in roff input would print as
// extra vertical space.
void appendOption(std::string& out, const Option& o, std::string_view help, std::size_t indent) {
  out += tagIndent(indent) + optionTag(o) + "\n";
  if (!help.empty()) out += roff(help) + "\n";
}

// Relies on s.options beginning with the global options: the first globalCount entries are skipped
// here because the OPTIONS section lists them once for every command. The keys of the option notes
// that matched are collected in notesUsed, across all calls, for the check in manualPage.
void appendCommand(std::string& out, const Scope& s, std::size_t globalCount,
                   std::set<std::pair<std::string, std::string>>& notesUsed) {
  std::string heading = "vmr " + commandPath(s) + " [options]";
  if (!s.positionals.empty()) heading += " " + s.positionals;
  // A command group lists its subcommands in braces: with children "list" and "set", the path
  // "secrets" gives "vmr secrets [options] {list,set}".
  if (!s.children.empty()) {
    heading += " {";
    for (std::size_t i = 0; i < s.children.size(); ++i) heading += (i ? "," : "") + s.children[i]->name;
    heading += "}";
  }
  out += ".SS " + quotedArg(heading) + "\n";
  out += roff(s.summary) + "\n";
  if (auto it = commandNotes().find(commandPath(s)); it != commandNotes().end()) out += it->second;
  // Each command gets its own indent, measured over its own options only, so a long global option
  // does not widen it.
  const std::size_t indent = widestTag(s.options, globalCount);
  for (std::size_t i = globalCount; i < s.options.size(); ++i) {
    const Option& o = s.options[i];
    std::string help = o.help;
    if (auto it = optionNotes().find({commandPath(s), o.name}); it != optionNotes().end()) {
      // The key is marked as used before the help text is looked at. A note whose option has since
      // gained its own help is thus ignored without stopping the build. A note for a global option
      // is never reached by this loop and ends up reported as unknown.
      notesUsed.insert(it->first);
      if (help.empty()) help = it->second;
    }
    appendOption(out, o, help, indent);
  }
}

// The text has no heading of its own; manualPage writes .SH DESCRIPTION before it. It is raw roff:
// a line starting with a period is a request, and "\-" gives a real minus sign, so that options
// can be searched for and copied from the page.
const char* const description = R"(.B vmr
is the command\-line client of the Velmora Dorazi deployment service.
A repository keeps a YAML manifest, \fIvelmora.yaml\fR (see \fBvelmora.yaml\fR(5)), that names a
stack, its environments and its resources.
.B vmr
checks the manifest locally and reports every problem with its path, previews a deployment
(\fBvmr\ plan\fR), deploys an environment and follows the deployment
(\fBvmr\ deploy\ \-\-wait\fR), shows deployments and their events, rolls back and destroys,
manages secrets and deploy tokens, stores credentials (\fBvmr\ login\fR), manages stacks and
bootstraps a repository with a starter manifest and a CI workflow (\fBvmr\ init\fR).
.PP
Results go to standard output, as text or, with \fB\-\-json\fR, as one JSON document.
Errors and warnings go to standard error as lines beginning with \(lqerror: \(rq and
\(lqwarning: \(rq.
The exit status classifies the outcome (see
.BR "EXIT STATUS" ).
.PP
Options may stand before, between or after the command words; after \fB\-\-\fR every word is
an argument.
\fBvmr\fR\ \fIcommand\fR\ \fB\-\-help\fR prints the options that a command accepts.
)";

// Nothing compares this text with the command table, so an option renamed there, such as
// --manifest or --gitea, has to be changed here by hand. The .BR lines alternate bold and roman
// arguments without a space between them, which is why the separators between variable names are
// quoted as ", ".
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
.TP
.BR HTTPS_PROXY ", " https_proxy
Proxy for requests to an \fIhttps\fR origin, as \fIhttp://host:port\fR.
.TP
.B HTTP_PROXY
Proxy for requests to an \fIhttp\fR origin.
.TP
.B ALL_PROXY
Proxy for requests that the two variables above do not cover.
.TP
.B NO_PROXY
Comma\-separated host names and domains reached without a proxy; \fB*\fR for all.
Loopback origins (\fI127.0.0.1\fR, \fI::1\fR, \fIlocalhost\fR, as used with
\fBvmr\-local\fR(1)) never go through a proxy.
.TP
.BR SSL_CERT_FILE ", " CURL_CA_BUNDLE
A file of CA certificates (PEM) to trust instead of the system's, for example a company's
TLS\-inspecting proxy.
.TP
.B SSL_CERT_DIR
A folder of CA certificates to trust instead of the system's.
.PP
TLS certificates are always verified; there is no option to turn that off.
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

// Between .EX and .EE lines are kept as written, and each .RS needs its .RE or the following text
// stays indented. "\(aq" prints a straight apostrophe, so a copied command still works in a shell.
// The destroy example follows the rule in its command note: stack "shop" and environment "preview"
// make the confirmation "shop-preview", and --yes stands in for the question asked at a terminal.
const char* const examples = R"EX(.SH EXAMPLES
First deploy from a repository (the token is read without echo):
.PP
.RS 4
.EX
vmr login \-\-stack shop
git init \-b main
vmr init \-\-stack shop
git add \-A && git commit \-m "Velmora manifest"
vmr plan
vmr deploy \-\-wait
.EE
.RE
.PP
Create a deploy token for CI and keep its value as the repository secret VELMORA_TOKEN:
.PP
.RS 4
.EX
vmr tokens create \-\-name ci \-\-scopes plan,deploy \-\-expires 90d
.EE
.RE
.PP
In CI, the token comes from the environment and the stack from the manifest:
.PP
.RS 4
.EX
export VELMORA_TOKEN="$DEPLOY_TOKEN"
vmr deploy \-\-env staging \-\-wait
.EE
.RE
.PP
Read results with \fBjq\fR(1):
.PP
.RS 4
.EX
vmr status \-\-json | jq \-r .status
vmr secrets list \-\-json | jq \-r \(aq.[].key\(aq
.EE
.RE
.PP
Set a secret from a file or a pipe instead of the command line:
.PP
.RS 4
.EX
vmr secrets set STRIPE_KEY \-\-env staging < stripe\-key.txt
pass show shop/stripe | vmr secrets set STRIPE_KEY
.EE
.RE
.PP
Tear down a preview environment from a script:
.PP
.RS 4
.EX
vmr destroy \-\-env preview \-\-confirm shop\-preview \-\-yes
.EE
.RE
)EX";

}  // namespace

// Builds the page in memory from top to bottom. The notes can be checked only after the commands
// have been written, so an error return discards the text built so far.
std::expected<std::string, std::string> manualPage(const Model& model) {
  std::string out;
  out += pageHeader("vmr", 1, "User Commands", "vmr's command table");
  // Tools such as whatis and apropos index this line, and they expect the form "name \-
  // description".
  out += ".SH NAME\nvmr \\- deploy to Velmora Dorazi from a repository manifest\n";
  out += ".SH SYNOPSIS\n";
  // .RI alternates roman and italic and joins its arguments without spaces, so "[ options ]"
  // prints as "[options]" with only the word in italics.
  out += ".B vmr\n.RI [ options ]\n.I command\n.RI [ subcommand ]\n.RI [ arguments ]\n";
  out += ".br\n.B vmr \\-\\-version\n.br\n.B vmr \\-\\-help\n";
  out += ".SH DESCRIPTION\n";
  out += description;

  out += ".SH OPTIONS\nThese options are accepted by every command.\n";
  const std::size_t indent = widestTag(model.globals) + 4;  // room for "-q, "
  for (const auto& o : model.globals) {
    if (o.name == "quiet") {
      // The parser also takes the short spelling.
      out += tagIndent(indent) + "\\fB\\-q\\fR, " + optionTag(o) + "\n" + roff(o.help) + "\n";
      continue;
    }
    appendOption(out, o, o.help, indent);
  }
  // These two entries are written by hand and not measured for the indent. They take 9 and 10
  // characters; "--quiet" among the globals already gives 7 + 4 = 11.
  out += tagIndent(indent) + "\\fB\\-\\-version\\fR\nshow the version and exit\n";
  out += tagIndent(indent) + "\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nshow this help and exit\n";

  out += ".SH COMMANDS\n";
  std::set<std::pair<std::string, std::string>> notesUsed;
  // A scope with an empty command word is not a command and gets no section.
  for (const auto& s : model.scopes)
    if (!s.command.empty()) appendCommand(out, s, model.globals.size(), notesUsed);
  // Must run after the loop above, which fills notesUsed; earlier, every note would look unknown.
  for (const auto& [key, text] : optionNotes())
    if (!notesUsed.contains(key))
      return std::unexpected(fmt::format("option note for {} --{} names no option of the table", key.first, key.second));
  // Uses the same condition as the loop that writes the commands, so a note passes exactly when
  // appendCommand has put it on the page.
  for (const auto& [path, text] : commandNotes()) {
    bool found = false;
    for (const auto& s : model.scopes) found = found || (!s.command.empty() && commandPath(s) == path);
    if (!found) return std::unexpected(fmt::format("command note for {} names no command of the table", path));
  }

  // Both constants open with their own .SH line and end with a line break, so they can be joined
  // as they are; their order here is the order of the sections on the page.
  out += examples;
  out += fixedSections;
  out += ".SH SEE ALSO\n.BR velmora.yaml (5),\n.BR vmr\\-local (1),\n.BR git (1),\n.BR jq (1)\n";
  out += ".PP\nThe documentation is installed in \\fI/usr/local/share/doc/vmr/\\fR (\\fIshare/doc/vmr\\fR below the "
         "prefix \\fBvmr\\fR was installed to): \\fIREADME.md\\fR, the first steps; \\fImanifest.md\\fR; "
         "\\fIlocal\\-runtime.md\\fR, how \\fBvmr\\-local\\fR runs workers; \\fIconsole.md\\fR, its web console.\n";
  return out;
}

}  // namespace docgen
