/*
 * Turns a finished binding call into what a request's record shows of it. recordedCall splits the
 * op into kind and name, then picks from the args and the answer what matters for that kind;
 * requestOf tells which request the call belongs to. Stored values go through shownValue, which
 * reduces them to a size and a readable start, and database answers through dbCounts, which counts
 * in the JSON text. Members that are missing or of another type are left out or shown empty, so a
 * malformed call still gives a record.
 */
#include "local/runtime/call_record.h"

#include <charconv>

#include "local/runtime/wire_values.h"
#include "support/utf8.h"

namespace local::runtime {
namespace {

// Null both for a missing member and for a parent that is no object, so lookups can be chained
// without checking the parent first.
const support::Json* member(const support::Json& j, std::string_view name) {
  return j.isObject() ? j.find(std::string(name)) : nullptr;
}

std::string textOf(const support::Json* j) { return j && j->isString() ? j->asString() : std::string(); }

std::optional<std::int64_t> integerOf(const support::Json* j) {
  if (!j) return std::nullopt;
  if (j->isInt()) return j->asInt();
  // The JSON reader may keep a number as its text, so that form is converted here; a number too
  // large for 64 bits gives none.
  if (j->isNumberText()) {
    const std::string& t = j->asNumberText().text;
    std::int64_t v = 0;
    if (std::from_chars(t.data(), t.data() + t.size(), v).ec == std::errc()) return v;
  }
  return std::nullopt;
}

// A statement parameter as the record shows it: bytes by their size, the other wire shapes as
// the values they stand for.
support::Json shownParam(const support::Json& p) {
  if (!p.isObject()) return p;
  if (p.find("base64")) return shownValue(p);
  if (const support::Json* b = p.find("bigint")) return *b;
  if (const support::Json* r = p.find("real")) return *r;
  return p;
}

}  // namespace

support::Json shownValue(const support::Json& wire) {
  // Anything that does not decode to bytes is shown as null.
  auto bytes = bytesFrom(wire, "value");
  if (!bytes) return nullptr;
  support::Object o;
  // The full size is taken before the cut, so "bytes" can be larger than the length of "text".
  o["bytes"] = static_cast<std::int64_t>(bytes->size());
  bool cut = false;
  std::string first = cutAt(*bytes, kShownBytes, cut);
  if (support::validUtf8(first)) o["text"] = std::move(first);
  return support::Json(std::move(o));
}

std::optional<std::uint64_t> requestOf(const support::Json& call) {
  // Ids start at 1: zero or a negative number counts as naming no request, which also makes the
  // cast to unsigned lossless.
  auto id = integerOf(member(call, "request"));
  if (!id || *id <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(*id);
}

DbCounts dbCounts(std::string_view text) {
  DbCounts out;
  // The rows: objects at the top of the "results" array, found by walking its text with its
  // strings skipped.
  constexpr std::string_view kResults = R"("results":[)";
  if (auto at = text.find(kResults); at != std::string_view::npos) {
    std::int64_t rows = 0;
    int depth = 0;
    bool inString = false;
    for (std::size_t i = at + kResults.size(); i < text.size(); ++i) {
      char c = text[i];
      if (inString) {
        // Skips the escaped character, so that \" inside a value does not end the string.
        if (c == '\\') ++i;
        else if (c == '"') inString = false;
        continue;
      }
      if (c == '"') inString = true;
      else if (c == '{' || c == '[') {
        // Depth 0 is directly inside the array, so in [{"a":[1]},{"b":{}}] the two outer objects
        // count and the nested ones do not: 2 rows.
        if (depth++ == 0 && c == '{') ++rows;
      } else if (c == '}' || c == ']') {
        if (depth-- == 0) break;  // the end of "results"
      }
    }
    out.rows = rows;
  }
  // The meta is written last: {"changes":N,...}.
  constexpr std::string_view kChanges = R"("meta":{"changes":)";
  // Searches from the end, since rows before the meta could hold the same text; the number is read
  // up to its first non-digit.
  if (auto at = text.rfind(kChanges); at != std::string_view::npos) {
    const char* from = text.data() + at + kChanges.size();
    std::int64_t v = 0;
    if (std::from_chars(from, text.data() + text.size(), v).ec == std::errc()) out.changes = v;
  }
  return out;
}

RecordedCall recordedCall(std::string_view op, const support::Json& call, int status, const support::Json& answer,
                          std::string_view encoded) {
  RecordedCall c;
  // "db/all" becomes kind "database" and op "all". Without a slash, npos + 1 wraps to 0, so kind
  // and op both hold the whole text.
  const auto slash = op.find('/');
  std::string kind(op.substr(0, slash));
  c.kind = kind == "db" ? "database" : kind;
  c.op = std::string(op.substr(slash + 1));
  c.alias = textOf(member(call, "alias"));
  c.status = status;
  if (status != 200) c.error = textOf(member(answer, "error"));
  // A null value to stand in for absent args: member() finds nothing in it, so the code below
  // needs no separate check.
  static const support::Json kNone;
  const support::Json* argsJson = member(call, "args");
  const support::Json& args = argsJson ? *argsJson : kNone;
  const support::Json* value = member(answer, "value");
  support::Object& d = c.detail;
  for (const char* name : {"key", "prefix", "from", "to"})
    if (const support::Json* v = member(args, name); v && v->isString()) d[name] = *v;
  if (c.kind == "kv" || c.kind == "bucket") {
    if (c.op == "put") d["value"] = shownValue(member(args, "value") ? *member(args, "value") : kNone);
    if (c.op == "get" && status == 200) {
      // A bucket's answer wraps the stored value in an object, under "value", while a kv answer is
      // the value itself. Whether it was found is judged by the outer value in both cases.
      const support::Json* got = c.kind == "bucket" && value && value->isObject() ? member(*value, "value") : value;
      d["found"] = value && !value->isNull();
      if (got && !got->isNull()) d["value"] = shownValue(*got);
    }
    if (c.op == "list" && value) {
      const support::Json* keys = member(*value, c.kind == "kv" ? "keys" : "objects");
      if (keys && keys->isArray()) d["listed"] = static_cast<std::int64_t>(keys->asArray().size());
    }
  } else if (c.kind == "queue") {
    const support::Json* messages = member(args, "messages");
    d["queue_messages"] = messages && messages->isArray() ? static_cast<std::int64_t>(messages->asArray().size()) : 0;
  } else if (c.kind == "database") {
    d["sql"] = textOf(member(args, "sql"));
    if (const support::Json* params = member(args, "params"); params && params->isArray()) {
      support::Array shown;
      for (const auto& p : params->asArray()) shown.push_back(shownParam(p));
      d["params"] = std::move(shown);
    }
    if (status == 200 && !encoded.empty()) {
      // Counts left at -1 were not in the text and stay out of the record, so a shown 0 is a real
      // zero.
      DbCounts n = dbCounts(encoded);
      if (n.rows >= 0) d["rows"] = n.rows;
      if (n.changes >= 0) d["changes"] = n.changes;
    }
  }
  return c;
}

}  // namespace local::runtime
