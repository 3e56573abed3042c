// The YAML stream reader: libfyaml's event parser, set to YAML 1.2, gives each document's nodes
// to a handler with their composed texts; one handler builds the node tree. libfyaml reports
// problems through a diagnostic object; ours collects them silently (a library never writes to
// the terminal) and the first error becomes the reader's error text.
#include <libfyaml.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "manifest/block_scalar.h"
#include "manifest/single_quoted.h"
#include "manifest/yaml.h"
#include "manifest/yaml_detail.h"
#include "support/byte_scan.h"
#include "support/utf8.h"

namespace manifest {
namespace yaml {

namespace {

struct DiagFree {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct ParserFree {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};

// libfyaml 0.7.12 frees one of its list entries twice when it destroys a parser that stopped at
// this error (a tab before "-" after an implicit key inside an explicit one: "? e:\t-"). Such a
// parser is never destroyed: it is kept here, reachable, so the process stays sound and leak
// checkers stay quiet. Only this malformed input reaches it, and each costs a few kilobytes.
constexpr std::string_view kUnsafeToDestroy = "cannot use tab for indentation of block entry";

void keepForever(fy_parser* p) {
  static std::mutex mutex;
  static std::vector<fy_parser*> kept;
  const std::lock_guard lock(mutex);
  kept.push_back(p);
}

// One event, given back to its parser when it goes out of scope.
class Event {
 public:
  Event(fy_parser* parser, fy_event* event) : parser_(parser), event_(event) {}
  ~Event() {
    if (event_) fy_parser_event_free(parser_, event_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  fy_event* get() const { return event_; }
  fy_event* operator->() const { return event_; }

 private:
  fy_parser* parser_;
  fy_event* event_;
};

std::string_view tokenText(fy_token* t) {
  if (!t) return {};
  std::size_t len = 0;
  const char* s = fy_token_get_text(t, &len);
  return s ? std::string_view(s, len) : std::string_view();
}

// 1-based line of a token, 0 when it has none (an implicit or empty one).
int tokenLine(fy_token* t) {
  const fy_mark* m = t ? fy_token_start_mark(t) : nullptr;
  return m && m->line >= 0 ? m->line + 1 : 0;
}

// Offset just past a token, 0 when it has none.
std::size_t endOf(fy_token* t) {
  const fy_mark* m = t ? fy_token_end_mark(t) : nullptr;
  return m ? m->input_pos : 0;
}

// The parser's message made safe for one line of a terminal: controls dropped, ends trimmed.
std::string cleanMessage(std::string_view msg) {
  std::string out;
  for (std::size_t i = 0; i < msg.size();) {
    const auto r = support::decodeRune(msg.substr(i));
    const std::size_t n = r.size > 0 ? r.size : 1;
    if (!support::isControl(r.cp)) out.append(msg.substr(i, n));
    i += n;
  }
  const auto trimmed = support::trimSpace(out);
  return trimmed.empty() ? std::string("syntax error") : std::string(trimmed);
}

// Characters a YAML stream may hold: tab, the line breaks, and the printable rest of Unicode.
// Others can still be written as escapes in double quotes.
bool printable(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
         (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The error text for bytes that are not UTF-8 or characters outside the printable set, naming
// the line of the first one. The parser itself passes such bytes through into scalars. Lines
// are counted only once a fault is found: this runs over every manifest.
std::optional<std::string> streamProblem(std::string_view content) {
  const auto lineAt = [&](std::size_t offset) {
    return 1 + std::count(content.begin(), content.begin() + offset, '\n');
  };
  const auto notAllowed = [&](std::size_t offset, char32_t cp) {
    return fmt::format("line {}: control character U+{:04X} is not allowed", lineAt(offset),
                       static_cast<std::uint32_t>(cp));
  };
  std::size_t i = 0;
  while (i < content.size()) {
    // Skip what needs no closer look: ASCII, and no control character other than tab and the
    // line breaks, nor 0x7F.
    i = support::firstMarked(content, i, [](support::ByteBlock v) {
      return ((v < 0x20) & (v != '\t') & (v != '\n') & (v != '\r')) | (v == 0x7F);
    });
    if (i == content.size()) break;
    const auto b = static_cast<unsigned char>(content[i]);
    if (b < 0x80) {
      if (!printable(b)) return notAllowed(i, b);
      ++i;
      continue;
    }
    const auto r = support::decodeRune(content.substr(i));
    if (!r.valid) return fmt::format("line {}: invalid UTF-8", lineAt(i));
    if (!printable(r.cp)) return notAllowed(i, r.cp);
    i += r.size;
  }
  return std::nullopt;
}

}  // namespace

struct Reader::Impl {
  std::string_view content;
  std::unique_ptr<fy_diag, DiagFree> diag;
  std::unique_ptr<fy_parser, ParserFree> parser;  // declared after diag: destroyed first
  int lastLine = 1;
  std::size_t lastEnd = 0;  // where the last event ended: a block scalar's header lies beyond
  std::size_t sizeHint = 0;  // expected node count of the first document
  std::string composed;      // the text of the last block or single-quoted scalar
  bool ended = false;
  std::optional<std::string> failure;

  explicit Impl(std::string_view text) : content(text) {
    if ((failure = streamProblem(content))) return;
    sizeHint = content.size() / 32;
    fy_diag_cfg dcfg;
    fy_diag_cfg_default(&dcfg);
    dcfg.fp = nullptr;
    dcfg.output_fn = [](fy_diag*, void*, const char*, std::size_t) {};
    dcfg.level = FYET_ERROR;
    diag.reset(fy_diag_create(&dcfg));
    if (!diag) {
      failure = "out of memory";
      return;
    }
    fy_diag_set_collect_errors(diag.get(), true);
    // The nesting limit is ours (kMaxDepth); the event parser itself does not recurse.
    const fy_parse_cfg cfg{
        .search_path = nullptr,
        .flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 |
                                                 FYPCF_JSON_NONE | FYPCF_DISABLE_DEPTH_LIMIT),
        .userdata = nullptr,
        .diag = diag.get(),
    };
    parser.reset(fy_parser_create(&cfg));
    // A default-constructed view has no data pointer; the parser wants one even for no bytes.
    const char* data = content.data() ? content.data() : "";
    if (!parser || fy_parser_set_string(parser.get(), data, content.size()) != 0)
      failure = "out of memory";
  }

  // The first error the parser reported, as "line N: message".
  std::string errorText() {
    void* it = nullptr;
    while (fy_diag_error* e = fy_diag_errors_iterate(diag.get(), &it)) {
      if (e->type < FYET_ERROR) continue;
      if (e->msg && std::string_view(e->msg) == kUnsafeToDestroy) keepForever(parser.release());
      const int line = e->line > 0 ? e->line : lastLine;
      return fmt::format("line {}: {}", line, cleanMessage(e->msg ? e->msg : ""));
    }
    return fmt::format("line {}: syntax error", lastLine);
  }

  // The line of an event: its main token, else its tag or anchor (an empty node has neither a
  // token nor a mark of its own), else the last line seen.
  int lineOf(fy_event* e) {
    int line = 0;
    if (const fy_mark* m = fy_event_start_mark(e); m && m->line >= 0) line = m->line + 1;
    if (line == 0) line = tokenLine(fy_event_get_tag_token(e));
    if (line == 0) line = tokenLine(fy_event_get_anchor_token(e));
    if (line == 0) line = lastLine;
    lastLine = line;
    return line;
  }

  // The bytes of the stream that a token spans.
  std::string_view source(fy_token* t) const {
    const std::size_t start = fy_token_start_mark(t)->input_pos;
    return content.substr(start, fy_token_end_mark(t)->input_pos - start);
  }

  // The text of a plain or double-quoted scalar. One that stays on its line and (quoted) holds
  // no escape is its source, less the quotes: taken from there, it costs no more than a copy,
  // where libfyaml would compose it in a buffer of its own first.
  std::string_view flowText(fy_token* t, bool quoted) const {
    if (!t) return {};
    const fy_mark* start = fy_token_start_mark(t);
    const fy_mark* end = fy_token_end_mark(t);
    if (start && end && start->line == end->line && end->input_pos >= start->input_pos) {
      const std::string_view text = content.substr(start->input_pos, end->input_pos - start->input_pos);
      if (!quoted) return text;
      // The marks of a double-quoted scalar lie inside its quotes.
      const bool betweenQuotes = start->input_pos > 0 && content[start->input_pos - 1] == '"' &&
                                 end->input_pos < content.size() && content[end->input_pos] == '"';
      if (betweenQuotes && text.find('\\') == std::string_view::npos &&
          text.find('"') == std::string_view::npos)
        return text;
    }
    return tokenText(t);
  }

  // The text of a block scalar, composed from its source (see block_scalar.h), or the error
  // for a line the parser took into it by mistake.
  std::expected<std::string, std::string> blockText(fy_event* e, int parentIndent) const {
    fy_token* value = e->scalar.value;
    const std::string_view body = source(value);
    const std::size_t start = fy_token_start_mark(value)->input_pos;
    const std::size_t end = start + body.size();
    // The body starts on the line after the header, or right after it when the stream ends.
    std::size_t headerEnd = start;
    if (headerEnd > 0 && content[headerEnd - 1] == '\n') --headerEnd;
    if (headerEnd > 0 && content[headerEnd - 1] == '\r') --headerEnd;
    const std::size_t lineBreak = content.substr(0, headerEnd).find_last_of("\r\n");
    std::size_t from = lineBreak == std::string_view::npos ? 0 : lineBreak + 1;
    // The indicator is the first "|" or ">" after the token before the scalar (a key, "-",
    // "---") and after the scalar's own tag and anchor, which may hold those characters.
    for (std::size_t after : {lastEnd, endOf(fy_event_get_tag_token(e)),
                              endOf(fy_event_get_anchor_token(e))})
      if (after <= headerEnd) from = std::max(from, after);
    std::size_t indicator = content.substr(0, headerEnd).find_first_of("|>", from);
    if (indicator == std::string_view::npos) indicator = headerEnd;
    auto text = blockScalarText({.header = content.substr(indicator, headerEnd - indicator),
                                 .body = body,
                                 .parentIndent = parentIndent,
                                 .endsStream = end >= content.size()});
    if (text) return std::move(*text);
    return std::unexpected(fmt::format(
        "line {}: the block scalar before this line has no text, and this line is not indented "
        "under it; write \"\" for an empty text",
        fy_token_start_mark(value)->line + 1 + static_cast<int>(text.error().line)));
  }
};

Reader::Reader(std::string_view content) : impl_(std::make_unique<Impl>(content)) {}
Reader::~Reader() = default;

std::expected<bool, std::string> Reader::next(DocumentEvents& events) {
  Impl& s = *impl_;
  if (s.failure) return std::unexpected(*s.failure);
  if (s.ended) return false;

  std::vector<int> indents;  // the column of each open collection, after -1 for the document
  std::size_t nodes = 0;     // of this document, the document node included
  auto fail = [&](std::string text) -> std::unexpected<std::string> {
    s.failure = text;
    return std::unexpected(std::move(text));
  };

  for (;;) {
    Event ev(s.parser.get(), fy_parser_parse(s.parser.get()));
    if (!ev.get()) {
      if (fy_parser_get_stream_error(s.parser.get())) return fail(s.errorText());
      s.ended = true;  // the parser stops after the stream's end
      return false;
    }
    const int line = s.lineOf(ev.get());
    if (nodes >= kNoNode - 1) return fail(fmt::format("line {}: too many nodes", line));
    DocumentEvents::Step step;
    switch (ev->type) {
      case FYET_NONE:
      case FYET_STREAM_START:
        break;
      case FYET_STREAM_END:
        s.ended = true;
        return false;
      case FYET_DOCUMENT_START:
        nodes = 1;
        indents.assign(1, -1);
        step = events.document(line);
        break;
      case FYET_DOCUMENT_END:
        return true;
      case FYET_ALIAS:
        ++nodes;
        step = events.alias(line, tokenText(ev->alias.anchor));
        break;
      case FYET_SCALAR: {
        ++nodes;
        const auto& d = ev->scalar;
        // An empty node has no value token: it reads as an empty plain scalar.
        const auto style = d.value ? fy_token_scalar_style(d.value) : FYSS_PLAIN;
        std::string_view text;
        if (style == FYSS_LITERAL || style == FYSS_FOLDED) {
          auto block = s.blockText(ev.get(), indents.back());
          if (!block) return fail(std::move(block.error()));
          text = s.composed = std::move(*block);
        } else if (style == FYSS_SINGLE_QUOTED) {
          const std::string_view inside = s.source(d.value);
          // One line without a doubled quote is its own text.
          const bool asWritten = inside.find('\'') == std::string_view::npos &&
                                 inside.find('\n') == std::string_view::npos &&
                                 inside.find('\r') == std::string_view::npos;
          text = asWritten ? inside : (s.composed = singleQuotedText(inside));
        } else if (style == FYSS_PLAIN || style == FYSS_DOUBLE_QUOTED) {
          text = s.flowText(d.value, style == FYSS_DOUBLE_QUOTED);
        } else {
          text = tokenText(d.value);
        }
        step = events.scalar({.line = line,
                              .tag = tokenText(d.tag),
                              .anchor = tokenText(d.anchor),
                              .text = text,
                              .plain = style == FYSS_PLAIN});
        break;
      }
      case FYET_SEQUENCE_START:
      case FYET_MAPPING_START: {
        ++nodes;
        if (indents.size() > kMaxDepth) return fail(tooDeepText(line));
        const fy_mark* start = fy_event_start_mark(ev.get());
        indents.push_back(start ? start->column : 0);
        step = events.open(ev->type == FYET_SEQUENCE_START ? NodeKind::Sequence : NodeKind::Mapping,
                           line, tokenText(fy_event_get_tag_token(ev.get())),
                           tokenText(fy_event_get_anchor_token(ev.get())));
        break;
      }
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END:
        indents.pop_back();
        step = events.close();
        break;
    }
    if (!step) return fail(std::move(step.error()));
    if (const fy_mark* m = fy_event_end_mark(ev.get())) s.lastEnd = m->input_pos;
  }
}

namespace {

// Builds the node tree of one document.
class TreeBuilder final : public DocumentEvents {
 public:
  explicit TreeBuilder(std::size_t sizeHint) {
    // Room for the nodes a document of this size typically has, so that building the tree
    // rarely moves them (a node holds three texts and a list).
    tree_.nodes.reserve(sizeHint);
  }

  Tree take() { return std::move(tree_); }

  Step document(int line) override {
    tree_.nodes.push_back(Node{.kind = NodeKind::Document, .line = line});
    open_.assign(1, 0);
    return {};
  }

  Step scalar(const ScalarEvent& e) override {
    const NodeId id = add(Node{.kind = NodeKind::Scalar,
                               .line = e.line,
                               .tag = std::string(e.tag),
                               .anchor = std::string(e.anchor),
                               .text = std::string(e.text),
                               .plain = e.plain});
    if (!e.anchor.empty()) anchors_[std::string(e.anchor)] = id;
    return {};
  }

  Step alias(int line, std::string_view name) override {
    auto it = anchors_.find(std::string(name));
    if (it == anchors_.end())
      return std::unexpected(
          fmt::format("line {}: unknown anchor {} referenced", line, shortQuote(name)));
    add(Node{.kind = NodeKind::Alias,
             .line = line,
             .text = std::string(name),
             .target = it->second});
    ++tree_.aliasNodes;
    return {};
  }

  Step open(NodeKind kind, int line, std::string_view tag, std::string_view anchor) override {
    open_.push_back(add(Node{.kind = kind,
                             .line = line,
                             .tag = std::string(tag),
                             .anchor = std::string(anchor)}));
    return {};
  }

  // Anchors count from the node's end, so an alias can only name a finished node and the tree
  // has no cycles.
  Step close() override {
    const NodeId id = open_.back();
    open_.pop_back();
    if (!tree_.nodes[id].anchor.empty()) anchors_[tree_.nodes[id].anchor] = id;
    return {};
  }

 private:
  // Adds a node under the innermost open node.
  NodeId add(Node&& node) {
    const auto id = static_cast<NodeId>(tree_.nodes.size());
    tree_.nodes.push_back(std::move(node));
    tree_.nodes[open_.back()].children.push_back(id);
    return id;
  }

  Tree tree_;
  std::vector<NodeId> open_;  // document node, then the collections being filled
  std::unordered_map<std::string, NodeId> anchors_;
};

}  // namespace

std::expected<std::optional<Tree>, std::string> Reader::next() {
  TreeBuilder builder(std::exchange(impl_->sizeHint, 0));
  auto read = next(builder);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::optional<Tree>{};
  return std::optional<Tree>{builder.take()};
}

}  // namespace yaml
}  // namespace manifest
