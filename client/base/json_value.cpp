/*
 * Builds JSON value trees and looks up, sets and merges the members of their objects. Each factory
 * starts from a null value and puts one alternative into the variant. Object building, single
 * inserts and merging keep the member list sorted with no name twice, because the binary searches
 * in find and set depend on that order. fromSortedMembers takes its list as given, so its caller
 * must have that order already.
 */
#include "client/base/json_value.h"

#include <algorithm>

namespace kestrove {
namespace {

bool nameLess(const JSONValue::Member& a, const JSONValue::Member& b) {
  return a.first < b.first;
}

}  // namespace

JSONValue JSONValue::boolean(bool b) {
  JSONValue v;
  v.data_.emplace<bool>(b);
  return v;
}

JSONValue JSONValue::number(std::string text) {
  JSONValue v;
  v.data_.emplace<NumberText>(NumberText{std::move(text)});
  return v;
}

JSONValue JSONValue::string(std::string text) {
  JSONValue v;
  v.data_.emplace<std::string>(std::move(text));
  return v;
}

JSONValue JSONValue::array(Array items) {
  JSONValue v;
  v.data_.emplace<Array>(std::move(items));
  return v;
}

JSONValue JSONValue::object(std::vector<Member> members) {
  // A stable sort keeps repeated names in their given order, so the last one can win.
  std::stable_sort(members.begin(), members.end(), nameLess);
  Object unique;
  unique.reserve(members.size());
  for (auto& m : members) {
    // After the sort equal names are neighbours, so comparing with the last kept member is enough:
    // k=1, a=3, k=2 sorts to a=3, k=1, k=2, and k=2 then overwrites k=1.
    if (!unique.empty() && unique.back().first == m.first) {
      unique.back().second = std::move(m.second);
    } else {
      unique.push_back(std::move(m));
    }
  }
  return fromSortedMembers(std::move(unique));
}

JSONValue JSONValue::object(std::initializer_list<Member> members) {
  return object(std::vector<Member>(members));
}

JSONValue JSONValue::fromSortedMembers(Object members) {
  JSONValue v;
  v.data_.emplace<Object>(std::move(members));
  return v;
}

const JSONValue* JSONValue::find(std::string_view name) const {
  const auto* object = std::get_if<Object>(&data_);
  if (object == nullptr) return nullptr;
  auto it = std::lower_bound(object->begin(), object->end(), name,
                             [](const Member& m, std::string_view n) { return m.first < n; });
  if (it == object->end() || it->first != name) return nullptr;
  return &it->second;
}

void JSONValue::set(std::string name, JSONValue value) {
  auto& object = std::get<Object>(data_);
  auto it = std::lower_bound(object.begin(), object.end(), name,
                             [](const Member& m, const std::string& n) { return m.first < n; });
  if (it != object.end() && it->first == name) {
    it->second = std::move(value);
  } else {
    // The search stopped at the first name not below the new one, so inserting there keeps the
    // order: with a and c held, b goes in before c.
    object.emplace(it, std::move(name), std::move(value));
  }
}

void JSONValue::mergeMembers(const JSONValue& from) {
  const Object& incoming = std::get<Object>(from.data_);
  Object& own = std::get<Object>(data_);
  if (incoming.empty()) return;
  Object merged;
  merged.reserve(own.size() + incoming.size());
  auto mine = own.begin();
  for (const Member& m : incoming) {
    while (mine != own.end() && mine->first < m.first) merged.push_back(std::move(*mine++));
    if (mine != own.end() && mine->first == m.first) ++mine;  // replaced by the incoming one
    // Copied because the source must stay as it is; the object's own members can be moved since
    // their list is replaced at the end.
    merged.push_back(m);
  }
  while (mine != own.end()) merged.push_back(std::move(*mine++));
  own = std::move(merged);
}

}  // namespace kestrove
