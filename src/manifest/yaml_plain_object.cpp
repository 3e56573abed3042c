// The common manifest decoded in one pass over the parser's events. The general way builds a node
// tree, decodes it into values and turns those into JSON: three trees to build and free, where a
// manifest without tags, anchors or merge keys needs only the last. Whatever this builder cannot
// vouch for, it leaves to the general way by giving up.
#include <cmath>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "manifest/yaml.h"
#include "manifest/yaml_detail.h"

namespace manifest {
namespace yaml {

namespace {

using support::Json;

// Builds one document whose root is a mapping into a JSON object.
class ObjectBuilder final : public DocumentEvents {
 public:
  // The object, once the document's root mapping has closed; nullptr before.
  support::Object* object() { return closed_ ? &root_.asObject() : nullptr; }

  Step document(int) override { return {}; }

  Step scalar(const ScalarEvent& e) override {
    if (!e.tag.empty() || !e.anchor.empty() || !charge(kNodeCost + e.text.size())) return giveUp();
    if (open_.empty()) return giveUp();  // a root that is not a mapping
    Frame& f = open_.back();
    const bool text = !e.plain || plainIsText(e.text);
    if (f.wantsKey) {
      // A plain "<<" is a merge key.
      if (!text || (e.plain && e.text == "<<")) return giveUp();
      f.key.assign(e.text);
      f.wantsKey = false;
      return {};
    }
    if (text) return place(e.text) ? Step{} : giveUp();
    auto value = jsonOf(resolvePlain(e.text));
    if (!value) return giveUp();
    return place(std::move(*value)) ? Step{} : giveUp();
  }

  Step alias(int, std::string_view) override { return giveUp(); }

  Step open(NodeKind kind, int, std::string_view tag, std::string_view anchor) override {
    if (!tag.empty() || !anchor.empty() || !charge(kNodeCost) || open_.size() >= kMaxDepth)
      return giveUp();
    Json* placed = nullptr;
    if (open_.empty()) {
      if (kind != NodeKind::Mapping || closed_) return giveUp();
      root_ = Json(support::Object{});
      placed = &root_;
    } else if (open_.back().wantsKey) {
      return giveUp();  // a collection as a key
    } else {
      placed = place(kind == NodeKind::Mapping ? Json(support::Object{}) : Json(support::Array{}));
      if (!placed) return giveUp();
    }
    open_.push_back({.node = placed, .wantsKey = kind == NodeKind::Mapping});
    return {};
  }

  Step close() override {
    open_.pop_back();
    if (open_.empty()) closed_ = true;
    return {};
  }

 private:
  // An open collection. Elements of an array only move while it grows, and only the innermost
  // collection grows, so the pointers of the open ones stay valid.
  struct Frame {
    Json* node = nullptr;
    bool wantsKey = false;  // a mapping whose next scalar is a key
    std::string key{};      // a mapping's key waiting for its value
  };

  static std::unexpected<std::string> giveUp() { return std::unexpected(std::string()); }

  // The decoding budget of the general way; with no aliases, every node counts once.
  bool charge(std::size_t cost) {
    used_ += cost;
    return used_ <= kMaxDecodedBytes;
  }

  // Puts the value made of `value` into the innermost collection, where it is built in place;
  // nullptr when its key was there already.
  template <class V>
  Json* place(V&& value) {
    Frame& f = open_.back();
    if (f.node->isArray()) return &f.node->asArray().emplace_back(std::forward<V>(value));
    f.wantsKey = true;
    auto& object = f.node->asObject();
    // Keys are often written in order: one after the last goes at the end without a search.
    if (object.empty() || object.rbegin()->first < f.key)
      return &object.emplace_hint(object.end(), std::move(f.key), std::forward<V>(value))->second;
    auto [it, added] = object.try_emplace(std::move(f.key), std::forward<V>(value));
    return added ? &it->second : nullptr;
  }

  // The JSON form of a resolved plain scalar; timestamps and non-finite numbers have none.
  static std::optional<Json> jsonOf(Value&& v) {
    return std::visit(
        [](auto&& x) -> std::optional<Json> {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, double>) {
            if (!std::isfinite(x)) return std::nullopt;
            return Json(x);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return Json(static_cast<long long>(x));
          } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            return Json(static_cast<unsigned long long>(x));
          } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, bool>) {
            return Json(x);
          } else if constexpr (std::is_same_v<T, std::string>) {
            return Json(std::move(x));
          } else {
            return std::nullopt;
          }
        },
        std::move(v.v));
  }

  Json root_;
  bool closed_ = false;
  std::vector<Frame> open_;
  std::size_t used_ = 0;
};

// Takes no document: the stream must end after the first one.
class NoDocument final : public DocumentEvents {
 public:
  Step document(int) override { return std::unexpected(std::string()); }
  Step scalar(const ScalarEvent&) override { return std::unexpected(std::string()); }
  Step alias(int, std::string_view) override { return std::unexpected(std::string()); }
  Step open(NodeKind, int, std::string_view, std::string_view) override {
    return std::unexpected(std::string());
  }
  Step close() override { return std::unexpected(std::string()); }
};

}  // namespace

std::optional<support::Object> decodePlainObject(std::string_view content) {
  Reader reader(content);
  ObjectBuilder builder;
  auto first = reader.next(builder);
  if (!first || !*first || !builder.object()) return std::nullopt;
  NoDocument none;
  auto second = reader.next(none);
  if (!second || *second) return std::nullopt;
  return std::move(*builder.object());
}

}  // namespace yaml
}  // namespace manifest
