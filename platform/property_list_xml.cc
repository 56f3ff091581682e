#include "platform/property_list.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <plist/plist.h>

#include "platform/property_list_encoding.h"
#include "platform/utf8.h"

namespace platform {
namespace {

using namespace bplist;

// libplist 2.2 reads XML, copies and frees by recursion: a few hundred bytes nested deeply
// enough would exhaust the stack. Real suites are nowhere near this bound.
constexpr std::size_t kMaxNesting = 512;

bool isPlistContainer(plist_t node) { return PLIST_IS_ARRAY(node) || PLIST_IS_DICT(node); }

// Calls `visit(child, key)` for each child of a container in order (key null in an array);
// stops early when it returns false.
template <typename Visit>
bool forEachChild(plist_t node, Visit visit) {
  if (PLIST_IS_ARRAY(node)) {
    plist_array_iter iterator = nullptr;
    plist_array_new_iter(node, &iterator);
    bool going = true;
    while (going) {
      plist_t item = nullptr;
      plist_array_next_item(node, iterator, &item);
      if (item == nullptr) break;
      going = visit(item, static_cast<const char*>(nullptr));
    }
    std::free(iterator);
    return going;
  }
  if (!PLIST_IS_DICT(node)) return true;
  plist_dict_iter iterator = nullptr;
  plist_dict_new_iter(node, &iterator);
  bool going = true;
  while (going) {
    char* key = nullptr;
    plist_t child = nullptr;
    plist_dict_next_item(node, iterator, &key, &child);
    if (child == nullptr) {
      std::free(key);
      break;
    }
    going = visit(child, static_cast<const char*>(key != nullptr ? key : ""));
    std::free(key);
  }
  std::free(iterator);
  return going;
}

bool stringWellFormed(const char* text, std::size_t length) {
  return text != nullptr && std::memchr(text, 0, length) == nullptr && isWellFormedUtf8(std::string_view(text, length));
}

// A scalar's binary encoding as libplist writes it: the one object of a list holding it alone.
std::optional<std::string> libplistEncoding(plist_t node) {
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_t alone = plist_copy(node);
  plist_to_bin(alone, &bytes, &length);
  plist_free(alone);
  std::optional<std::string> encoding;
  if (bytes != nullptr && length >= kHeaderSize + kTrailerSize) {
    const auto* trailer = reinterpret_cast<const std::uint8_t*>(bytes) + length - kTrailerSize;
    std::uint64_t tableOffset = bigEndian(trailer + 24, 8);
    if (tableOffset > kHeaderSize && tableOffset <= length - kTrailerSize) {
      encoding.emplace(bytes + kHeaderSize, tableOffset - kHeaderSize);
    }
  }
  std::free(bytes);
  return encoding;
}

// One libplist value as a new object; containers come back empty, to be filled by the caller.
std::optional<std::uint32_t> convertNode(PropertyList& list, plist_t node) {
  if (PLIST_IS_ARRAY(node)) return addArray(list, {});
  if (PLIST_IS_DICT(node)) return addDictionary(list, {});
  if (PLIST_IS_STRING(node)) {
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (!stringWellFormed(text, length)) return std::nullopt;
    return addString(list, std::string_view(text, length));
  }
  // The common scalars directly, in the form libplist gives them; the rest (reals, dates,
  // UIDs, and integers whose 64 bits libplist may mean as negative or as above 2^63) as the
  // library writes them.
  if (PLIST_IS_BOOLEAN(node)) {
    std::uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return addBool(list, value != 0);
  }
  if (PLIST_IS_UINT(node)) {
    std::uint64_t value = 0;
    plist_get_uint_val(node, &value);
    if ((value >> 63) == 0) return addUnsignedInteger(list, value);
  }
  if (PLIST_IS_DATA(node)) {
    std::uint64_t length = 0;
    const char* bytes = plist_get_data_ptr(node, &length);
    return addData(list, std::span(reinterpret_cast<const std::uint8_t*>(bytes), bytes != nullptr ? length : 0));
  }
  std::optional<std::string> encoding = libplistEncoding(node);
  if (!encoding || encoding->empty() || isContainerMarker(static_cast<std::uint8_t>((*encoding)[0]))) return std::nullopt;
  return addScalar(list, *encoding);
}

std::optional<PropertyList> convertTree(plist_t root) {
  PropertyList list;
  std::optional<std::uint32_t> top = convertNode(list, root);
  if (!top) return std::nullopt;
  list.top = *top;
  std::vector<std::pair<plist_t, std::uint32_t>> pending;
  if (isPlistContainer(root)) pending.emplace_back(root, *top);
  while (!pending.empty()) {
    auto [node, object] = pending.back();
    pending.pop_back();
    std::vector<std::uint32_t> references;
    bool converted = forEachChild(node, [&](plist_t child, const char* key) {
      if (key != nullptr) {
        if (!stringWellFormed(key, std::strlen(key))) return false;
        references.push_back(addString(list, key));
      }
      std::optional<std::uint32_t> value = convertNode(list, child);
      if (!value) return false;
      references.push_back(*value);
      if (isPlistContainer(child)) pending.emplace_back(child, *value);
      return true;
    });
    if (!converted) return std::nullopt;
    list.objects[object].references = std::move(references);
  }
  return list;
}

bool plistNestingWithinLimit(plist_t root) {
  std::vector<std::pair<plist_t, std::size_t>> pending{{root, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > kMaxNesting) return false;
    const std::size_t below = depth + 1;  // clang 14 cannot capture a structured binding
    forEachChild(node, [&](plist_t child, const char*) {
      pending.emplace_back(child, below);
      return true;
    });
  }
  return true;
}

void freePlistWithoutRecursion(plist_t root) {
  // The height of each container, bottom-up, and for each one its children higher than the
  // library may recurse through (with their keys, in a dictionary).
  std::unordered_map<plist_t, std::size_t> height;
  std::unordered_map<plist_t, std::vector<std::pair<plist_t, std::string>>> tallChildren;
  std::vector<std::pair<plist_t, bool>> stack{{root, false}};
  while (!stack.empty()) {
    auto [node, expanded] = stack.back();
    if (!expanded) {
      stack.back().second = true;
      forEachChild(node, [&](plist_t child, const char*) {
        if (isPlistContainer(child)) stack.emplace_back(child, false);
        return true;
      });
      continue;
    }
    stack.pop_back();
    std::size_t own = 1;
    std::vector<std::pair<plist_t, std::string>> tall;
    forEachChild(node, [&](plist_t child, const char* key) {
      auto found = height.find(child);
      std::size_t below = found == height.end() ? 1 : found->second;
      own = std::max(own, below + 1);
      if (below > kMaxNesting) tall.emplace_back(child, key != nullptr ? key : "");
      return true;
    });
    height[node] = own;
    if (!tall.empty()) tallChildren[node] = std::move(tall);
  }
  // Removes the tall subtrees bottom-up, each whole once none of its children is tall, so the
  // library never recurses deeper than the bound and each node is handled once.
  struct Step {
    plist_t node;
    std::size_t next;
  };
  std::vector<Step> path{{root, 0}};
  while (!path.empty()) {
    Step& step = path.back();
    auto found = tallChildren.find(step.node);
    if (found != tallChildren.end() && step.next < found->second.size()) {
      plist_t child = found->second[step.next++].first;
      path.push_back({child, 0});  // invalidates `step`
      continue;
    }
    plist_t node = step.node;
    path.pop_back();
    if (path.empty()) {
      plist_free(node);
      break;
    }
    plist_t parent = path.back().node;
    if (PLIST_IS_ARRAY(parent)) {
      plist_array_item_remove(node);
    } else {
      plist_dict_remove_item(parent, tallChildren[parent][path.back().next - 1].second.c_str());
    }
  }
}

}  // namespace

std::optional<PropertyList> readXmlPropertyList(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // The XML reader may look one byte past the end for a terminator.
  std::string text(bytes.begin(), bytes.end());
  plist_t root = nullptr;
  plist_from_xml(text.data(), static_cast<std::uint32_t>(text.size()), &root);
  if (root == nullptr) return std::nullopt;
  std::optional<PropertyList> list;
  if (plistNestingWithinLimit(root)) list = convertTree(root);
  freePlistWithoutRecursion(root);
  return list;
}

}  // namespace platform
