// A manual page from one of the project's Markdown documents, so that the page and the document
// are one text. Only the Markdown the documents use is understood: "#" title, "##" and "###"
// headings, paragraphs, "- " lists, fenced blocks, pipe tables, `code` and **strong**. Anything
// else stops the build rather than printing something odd.
#include "markdown_man.h"

#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "roff.h"

namespace docgen {

namespace {

std::string trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// Inline markup: `code` and **strong** in bold; everything else escaped.
std::expected<std::string, std::string> inlineText(std::string_view text) {
  std::string out;
  bool code = false, strong = false;
  std::string run;
  auto flush = [&] {
    out += roff(run);
    run.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '`') {
      flush();
      code = !code;
      out += code ? "\\fB" : "\\fR";
    } else if (!code && text.substr(i).starts_with("**")) {
      flush();
      strong = !strong;
      out += strong ? "\\fB" : "\\fR";
      ++i;
    } else {
      run += text[i];
    }
  }
  flush();
  if (code || strong) return std::unexpected(fmt::format("unclosed inline markup in: {}", text));
  // roff() guards only the start of a run; the line as a whole must not start a request.
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

std::vector<std::string> cells(std::string_view row) {
  std::vector<std::string> out;
  std::string_view r = row;
  if (r.starts_with("|")) r.remove_prefix(1);
  if (r.ends_with("|")) r.remove_suffix(1);
  std::size_t start = 0;
  bool code = false;
  for (std::size_t i = 0; i <= r.size(); ++i) {
    if (i < r.size() && r[i] == '`') code = !code;
    if (i == r.size() || (r[i] == '|' && !code)) {
      out.push_back(trimmed(r.substr(start, i - start)));
      start = i + 1;
    }
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out;
  for (char c : s) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

}  // namespace

std::expected<std::string, std::string> manualFromMarkdown(std::string_view markdown,
                                                           std::string_view source) {
  std::vector<std::string> lines;
  {
    std::istringstream in{std::string(markdown)};
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  auto fail = [&](std::size_t i, std::string_view why) {
    return std::unexpected(fmt::format("{}:{}: {}", source, i + 1, why));
  };

  std::string out;
  std::size_t i = 0;
  // "# name - description" gives the page's name, its section comes from the name's extension
  // (a file format, section 5) and NAME.
  if (lines.empty() || !lines[0].starts_with("# ")) return fail(0, "the first line must be the title");
  const std::string title = lines[0].substr(2);
  const auto dash = title.find(" - ");
  if (dash == std::string::npos) return fail(0, "the title must read \"name - description\"");
  const std::string name = title.substr(0, dash);
  out += pageHeader(name, 5, "File Formats", source);
  out += ".SH NAME\n" + roff(name) + " \\- " + roff(title.substr(dash + 3)) + "\n";
  ++i;

  while (i < lines.size()) {
    const std::string& line = lines[i];
    if (trimmed(line).empty()) {
      ++i;
    } else if (line.starts_with("## ")) {
      out += ".SH " + quotedArg(upper(line.substr(3))) + "\n";
      ++i;
    } else if (line.starts_with("### ")) {
      out += ".SS " + quotedArg(line.substr(4)) + "\n";
      ++i;
    } else if (line.starts_with("#")) {
      return fail(i, "only ## and ### headings follow the title");
    } else if (line.starts_with("```")) {
      // A code block, indented; empty lines kept as lines.
      out += ".PP\n.RS 4\n.EX\n";
      for (++i; i < lines.size() && !lines[i].starts_with("```"); ++i)
        out += lines[i].empty() ? "\\&\n" : roff(lines[i]) + "\n";
      if (i == lines.size()) return fail(i - 1, "a fenced block is not closed");
      out += ".EE\n.RE\n";
      ++i;
    } else if (line.starts_with("|")) {
      // A table: each row becomes a tagged paragraph, its first cell the tag and the other cells
      // lines below it, each led by its column's heading.
      const auto head = cells(line);
      if (i + 1 >= lines.size() || !lines[i + 1].starts_with("|---"))
        return fail(i, "a table needs a heading row and a |---| row");
      std::vector<std::vector<std::string>> rows;
      for (i += 2; i < lines.size() && lines[i].starts_with("|"); ++i) {
        rows.push_back(cells(lines[i]));
        if (rows.back().size() != head.size()) return fail(i, "a table row has the wrong number of cells");
      }
      for (const auto& row : rows) {
        auto tag = inlineText(row[0]);
        if (!tag) return fail(i, tag.error());
        out += ".TP 4\n" + *tag + "\n";
        bool first = true;
        for (std::size_t c = 1; c < row.size(); ++c) {
          if (row[c].empty()) continue;
          auto text = inlineText(row[c]);
          if (!text) return fail(i, text.error());
          if (!first) out += ".br\n";
          first = false;
          out += head.size() > 2 ? "\\fI" + roff(head[c]) + ":\\fR " + *text + "\n" : *text + "\n";
        }
      }
    } else if (line.starts_with("- ")) {
      // A list item with its continuation lines (indented by two blanks).
      std::string item = line.substr(2);
      for (++i; i < lines.size() && lines[i].starts_with("  ") && !trimmed(lines[i]).empty(); ++i)
      {
        item += ' ';
        item += trimmed(lines[i]);
      }
      auto text = inlineText(item);
      if (!text) return fail(i - 1, text.error());
      out += ".IP \\(bu 2\n" + *text + "\n";
    } else {
      // A paragraph: consecutive plain lines.
      out += ".PP\n";
      for (; i < lines.size() && !trimmed(lines[i]).empty() && !lines[i].starts_with("#") &&
             !lines[i].starts_with("```") && !lines[i].starts_with("|") && !lines[i].starts_with("- ");
           ++i) {
        auto text = inlineText(trimmed(lines[i]));
        if (!text) return fail(i, text.error());
        out += *text + "\n";
      }
    }
  }
  return out;
}

}  // namespace docgen
