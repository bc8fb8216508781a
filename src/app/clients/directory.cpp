/*
 * Merges client rows that share a document or phone number into single entries, and searches,
 * edits and reports on those entries. Rows are read in ascending id, joined through hash
 * registries and a union-find, then turned into entries sorted by normalized name, each listing
 * its row ids in ascending order. Order and device activity is added in a second pass where a
 * caller wants it. Lookups and conflict checks run over the finished directory, and updates and
 * order queries take an entry's whole id list. The ascending order of ids is relied on throughout,
 * by the binary searches as well as by the choice of an entry's main id.
 */
#include "app/clients/directory.h"

#include "app/clients/grouping.h"
#include "app/core/text.h"
#include "app/messages/whatsapp.h"
#include "app/orders/constants.h"
#include "app/core/clock.h"
#include "app/store/data_version.h"
#include "app/store/db.h"

#include <sqlite3.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <numeric>
#include <unordered_map>

namespace zv::clients {
namespace {

using namespace grouping;  // the rows, the key registry and the field names

// Seventeen digits is the most that fits a packed key of value * 32 + length: 10^17 * 32 is about
// 3.2 * 10^18, below 2^62 (about 4.6 * 10^18). An eighteenth digit could reach 3.2 * 10^19 and
// overflow 64 bits.
constexpr size_t MAX_PACKED_DIGITS = 17;
constexpr uint64_t EMPTY_KEY = UINT64_MAX;  // never a packed key: those stay below 2^62

// The low five bits of a key hold its length, so numbers of equal length would crowd together if
// masked directly. Multiplying spreads the digits upward, and the shift drops the low bits, which
// mix least. The mask must be a power of two minus one.
size_t slot_of(uint64_t key, size_t mask) { return (key * 0x9E3779B97F4A7C15ull) >> 20 & mask; }

// Whitespace for trimming and for name keys: the Unicode White_Space property plus the ASCII
// information separators (0x1C-0x1F), which pasted text sometimes carries.
bool is_unicode_space(UChar32 c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Calls visit(code_point, begin, end) for each code point of UTF-8 text; malformed bytes come
// through as negative code points and are never whitespace.
template <typename Visit>
void for_each_code_point(std::string_view text, Visit visit) {
  // U8_NEXT moves i past at least one byte even on malformed input, so the loop ends. The visitor
  // cannot stop the walk early; callers that are finished return at once for the remaining code
  // points.
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t begin = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    visit(c, static_cast<size_t>(begin), static_cast<size_t>(i));
  }
}

// The text without Unicode whitespace at both ends, as a view into it.
std::string_view trim_view(std::string_view text) {
  // The result points into the caller's text and is valid only as long as that text is unchanged.
  // The shortcut requires ASCII at both ends, because a byte of 0x80 or above may belong to a
  // space such as U+00A0 and needs decoding.
  if (text.empty()) return text;
  const auto front = static_cast<unsigned char>(text.front());
  const auto back = static_cast<unsigned char>(text.back());
  if (front > 0x20 && front < 0x80 && back > 0x20 && back < 0x80) return text;  // the common case
  size_t begin = std::string_view::npos;
  size_t end = 0;
  for_each_code_point(text, [&](UChar32 c, size_t from, size_t to) {
    if (is_unicode_space(c)) return;
    if (begin == std::string_view::npos) begin = from;
    end = to;
  });
  // No visible character was met, so the text was whitespace throughout and trims to nothing.
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, end - begin);
}

void append_utf8(std::string& out, UChar32 c) {
  uint8_t buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, c);  // c is a valid code point, at most four bytes
  out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
}

// A NULL column leaves the target as it was, so callers pass a fresh, empty string. The text is
// fetched before its byte count so that the count refers to the UTF-8 form; using the count also
// keeps embedded zero bytes.
void read_column(std::string& target, sqlite3_stmt* stmt, int column) {
  const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  if (value) target.assign(value, static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

// Steps a statement to its end, handing each row to `read`; `argument`, when given, is bound to its
// one parameter.
template <typename Read>
void step_rows(SQLite::Database& db, const char* sql, const std::optional<std::string>& argument, Read read) {
  // The statement is owned by a unique_ptr once prepared, so it is finalized even when `read`
  // throws. Rows are handed over as they are stepped, which means `read` may already have seen
  // some when a later step fails and throws.
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db.getHandle(), sql, -1, &raw, nullptr);
  if (rc != SQLITE_OK) throw SQLite::Exception(db.getHandle(), rc);
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  if (argument) sqlite3_bind_text(raw, 1, argument->data(), static_cast<int>(argument->size()), SQLITE_TRANSIENT);
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) read(raw);
  if (rc != SQLITE_DONE) throw SQLite::Exception(db.getHandle(), rc);
}

// Union-find with path halving over row positions; the lower position survives as root, which
// keeps roots stable but has no visible effect on the entries.
class DisjointSets {
 public:
  // Every row starts as its own parent, that is, as a group of one.
  explicit DisjointSets(size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), uint32_t{0}); }

  uint32_t find(uint32_t x) {
    while (parent_[x] != x) {
      // Each visited node is pointed at its grandparent, which shortens the path for later calls.
      // With parents 3→2→1→0, find(3) sets 3→1, steps to 1 and ends at 0.
      parent_[x] = parent_[parent_[x]];
      x = parent_[x];
    }
    return x;
  }

  void unite(uint32_t a, uint32_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (a < b)
      parent_[b] = a;
    else
      parent_[a] = b;
  }

 private:
  std::vector<uint32_t> parent_;
};

// The members of each group, listed one group after another (rows ascending within a group).
struct Groups {
  // Holds one element more than there are groups, the last being the total row count. With no rows
  // it is {0}, so size() gives 0; size() must not be called before collect_groups has filled it.
  std::vector<uint32_t> start;    // group g holds members[start[g] .. start[g + 1])
  std::vector<uint32_t> members;  // row positions
  size_t size() const { return start.size() - 1; }
};

// A counting sort in two passes: number the groups and count their rows, then place each row. With
// four rows where 0 and 2 are joined, the group numbers are {0, 1, 0, 2}, start becomes {0, 2, 3,
// 4} and members {0, 2, 1, 3}.
Groups collect_groups(DisjointSets& sets, uint32_t n) {
  // Rows come in ascending id, so each group is met first at its lowest id and its members stay
  // in ascending id.
  std::vector<uint32_t> group_of_row(n);
  std::vector<uint32_t> group_of_root(n, UINT32_MAX);
  std::vector<uint32_t> counts;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t root = sets.find(i);
    if (group_of_root[root] == UINT32_MAX) {
      group_of_root[root] = static_cast<uint32_t>(counts.size());
      counts.push_back(0);
    }
    group_of_row[i] = group_of_root[root];
    ++counts[group_of_row[i]];
  }
  Groups groups;
  groups.start.resize(counts.size() + 1, 0);
  for (size_t g = 0; g < counts.size(); ++g) groups.start[g + 1] = groups.start[g] + counts[g];
  groups.members.resize(n);
  // One write position per group, starting at the group's first slot and advanced as its rows are
  // placed; the closing total in start is left out.
  std::vector<uint32_t> next(groups.start.begin(), groups.start.end() - 1);
  for (uint32_t i = 0; i < n; ++i) groups.members[next[group_of_row[i]]++] = i;
  return groups;
}

// The member holding the first non-blank value of a field, and that value trimmed; the member is
// `end` when none has one.
std::pair<const uint32_t*, std::string_view> first_non_blank(const ClientRows& data, const uint32_t* begin,
                                                             const uint32_t* end, int f) {
  // The view returned points into the row's own string, so it must be used before that string is
  // moved or changed.
  for (const uint32_t* member = begin; member != end; ++member) {
    const std::string_view value = trim_view(data.field(data.rows[*member], f));
    if (!value.empty()) return {member, value};
  }
  return {end, {}};
}

// Builds the entry of one group. Values are moved out of the rows, which are read no more.
void fill_entry(ClientEntry& entry, ClientRows& data, const uint32_t* begin, const uint32_t* end) {
  // The first member has the lowest id of the group, and that id stands for the whole entry.
  entry.id = data.rows[*begin].id;
  entry.ids.reserve(static_cast<size_t>(end - begin));
  // The order of these pointers has to match the field numbering from Name to Notes, since the
  // loop uses one index for both. Each field is filled independently, so an entry can take its
  // phone from one row and its email from another.
  std::string* targets[6] = {&entry.name, &entry.phone, &entry.cpf, &entry.email, &entry.address, &entry.notes};
  for (int f = Name; f <= Notes; ++f) {
    const auto [member, value] = first_non_blank(data, begin, end, f);
    if (member == end) continue;
    std::string& source = data.rows[*member].text[f];
    // Equal sizes mean that trimming removed nothing, so the whole string can be moved. Otherwise
    // only the trimmed part is copied.
    if (value.size() == source.size())
      *targets[f] = std::move(source);
    else
      targets[f]->assign(value);
  }
  if (entry.name.empty()) entry.name = UNNAMED_CLIENT;
  for (const uint32_t* member = begin; member != end; ++member) entry.ids.push_back(data.rows[*member].id);
}

// The first eight bytes of a key as a big-endian number: comparing it first settles most
// comparisons of the sort without touching the strings.
uint64_t key_prefix(std::string_view key) {
  // Keys shorter than eight bytes are padded with zeros, so "ana" gives 0x616E610000000000.
  // Different prefixes order the same way as the full keys, but equal prefixes prove nothing and
  // the caller must then compare the strings.
  uint64_t prefix = 0;
  for (size_t i = 0; i < 8; ++i)
    prefix = (prefix << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
  return prefix;
}

// The fields are separated by blanks so that a query without a blank cannot match across the end
// of one field and the start of the next. Lowering the joined text once matches the lowered query
// it is compared with.
std::string search_text(const ClientEntry& entry) {
  std::string text;
  text.reserve(entry.name.size() + entry.phone.size() + entry.cpf.size() + entry.email.size() + 3);
  text.append(entry.name).append(" ").append(entry.phone).append(" ").append(entry.cpf).append(" ").append(entry.email);
  return unicode_lower(text);
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Lets a list of any length travel as one bound parameter to json_each. The ids 3 and 8 become
// "[3,8]"; an empty list becomes "[]", which selects no rows.
std::string json_id_list(const std::vector<int64_t>& ids) { return json(ids).dump(); }

// Whether the document or the phone is long enough to match anything; without one no directory is built.
bool has_lookup_key(std::string_view cpf, std::string_view phone) {
  return normalize_client_digits(cpf).size() >= MIN_DOCUMENT_DIGITS ||
         normalize_client_digits(phone).size() >= MIN_PHONE_DIGITS;
}

}  // namespace

// The column order is part of the contract: id first, then the six fields in the order of the
// field numbering, as read_client_rows reads them by position. ORDER BY id is needed too, because
// position_of runs a binary search over the rows.
const char* const CLIENT_ROWS_SQL = "SELECT id, name, phone, cpf, email, address, notes FROM clients ORDER BY id";
const char* const CLIENT_ORDER_ACTIVITY_SQL =
    "SELECT client_id, COUNT(*), MAX(created_at) FROM service_orders GROUP BY client_id";
const char* const CLIENT_DEVICE_ACTIVITY_SQL = "SELECT client_id, COUNT(*) FROM devices GROUP BY client_id";

// Drops everything but ASCII digits, so "(11) 98765-4321" and "11987654321" become equal. Leading
// zeros are kept, and text without digits gives an empty string.
std::string normalize_client_digits(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits += c;
  return digits;
}

std::string unicode_lower(std::string_view text) {
  std::string lowered;
  lowered.reserve(text.size());
  if (is_ascii(text)) {
    for (char c : text) lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return lowered;
  }
  // Simple per-character mappings equal the full ones except for the two characters whose lower
  // case is special in the root locale (İ and the context-dependent final sigma); text holding one
  // of those, or malformed bytes, goes through the full mapping.
  bool needs_full_mapping = false;
  for_each_code_point(text, [&](UChar32 c, size_t, size_t) {
    if (needs_full_mapping) return;
    if (c < 0 || c == 0x0130 || c == 0x03A3) {
      needs_full_mapping = true;
      return;
    }
    append_utf8(lowered, u_tolower(c));
  });
  if (!needs_full_mapping) return lowered;
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  // The simple pass may have written part of the text before it met the special character, and
  // toUTF8String appends, so the partial result is cleared first.
  lowered.clear();
  unicode.toUTF8String(lowered);
  return lowered;
}

std::string unicode_trim(std::string_view text) { return std::string(trim_view(text)); }


// Lowers the case and folds each run of whitespace to one blank, so "  Ana   MARIA " becomes "ana
// maria". A blank is only remembered when met and written before the next visible character, which
// is why none appears at either end. Accents are kept, so "José" and "Jose" stay different keys.
std::string normalize_client_name(std::string_view text) {
  std::string key;
  key.reserve(text.size());
  bool pending_blank = false;
  if (is_ascii(text)) {
    for (char c : text) {
      if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) {
        pending_blank = !key.empty();
        continue;
      }
      if (pending_blank) key += ' ';
      pending_blank = false;
      key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return key;
  }
  for_each_code_point(text, [&](UChar32 c, size_t from, size_t to) {
    if (is_unicode_space(c)) {
      pending_blank = !key.empty();
      return;
    }
    if (pending_blank) key += ' ';
    pending_blank = false;
    // The original bytes are copied here and lowered together at the end, where the special case
    // mappings can see their neighbours.
    key.append(text.substr(from, to - from));
  });
  return unicode_lower(key);
}

// The binary search depends on ids being ascending, as fill_entry leaves them.
bool ClientEntry::contains(int64_t row_id) const { return std::binary_search(ids.begin(), ids.end(), row_id); }

namespace grouping {

// For an id that is not among the rows this gives the position where it would be inserted,
// possibly one past the end. group_rows only passes ids that came from these same rows.
uint32_t ClientRows::position_of(int64_t id) const {
  const auto it = std::lower_bound(rows.begin(), rows.end(), id, [](const Row& row, int64_t v) { return row.id < v; });
  return static_cast<uint32_t>(it - rows.begin());
}

ClientRows read_client_rows(SQLite::Database& db, const char* sql, const std::optional<std::string>& argument) {
  ClientRows result;
  step_rows(db, sql, argument, [&](sqlite3_stmt* stmt) {
    ClientRows::Row& row = result.rows.emplace_back();
    row.id = sqlite3_column_int64(stmt, 0);
    for (int f = Name; f <= Notes; ++f) read_column(row.text[f], stmt, 1 + f);
  });
  return result;
}

// The capacity is a power of two, as the mask needs, and at least twice the expected number of
// keys, so that filling it as expected causes no growth. For 100 expected keys it doubles from 16
// to 256.
KeyRegistry::KeyRegistry(size_t min_digits, size_t expected) : min_digits_(min_digits) {
  size_t capacity = 16;
  while (capacity < expected * 2) capacity *= 2;
  slots_.assign(capacity, Slot{EMPTY_KEY, 0});
}

// Answers the id of the row that first brought this number, or registers the number under row_id
// and answers nullopt. Nullopt also covers a number too short to identify anyone, which is not
// registered. Non-digits are skipped while reading, so formatting makes no difference.
std::optional<int64_t> KeyRegistry::first_or_add(std::string_view text, int64_t row_id) {
  uint64_t value = 0;
  size_t length = 0;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    if (length < MAX_PACKED_DIGITS) value = value * 10 + static_cast<uint64_t>(c - '0');
    ++length;
  }
  if (length < min_digits_) return std::nullopt;
  // Past seventeen digits the packed value has stopped accumulating and would confuse numbers with
  // the same beginning, so these are kept as full digit strings in a separate map.
  if (length > MAX_PACKED_DIGITS) {
    const auto [it, inserted] = long_keys_.try_emplace(normalize_client_digits(text), row_id);
    if (inserted) return std::nullopt;
    return it->second;
  }
  // Keeps at least half of the slots empty, so the probing below is sure to reach either the key
  // or an empty slot.
  if ((used_ + 1) * 2 > slots_.size()) grow();
  // The length keeps numbers that differ only in leading zeros apart: "123" packs to 123 * 32 + 3
  // = 3939 and "0123" to 123 * 32 + 4 = 3940.
  const uint64_t key = value * 32 + length;
  const size_t mask = slots_.size() - 1;
  for (size_t i = slot_of(key, mask);; i = (i + 1) & mask) {
    if (slots_[i].key == key) return slots_[i].row_id;
    if (slots_[i].key == EMPTY_KEY) {
      slots_[i] = {key, row_id};
      ++used_;
      return std::nullopt;
    }
  }
}

// After the swap, slots_ is the empty table of double size and `old` holds the previous contents.
// Every key is placed anew because its slot depends on the mask. The keys are already distinct, so
// only an empty slot is sought, and used_ does not change.
void KeyRegistry::grow() {
  std::vector<Slot> old(slots_.size() * 2, Slot{EMPTY_KEY, 0});
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.key == EMPTY_KEY) continue;
    size_t i = slot_of(slot.key, mask);
    while (slots_[i].key != EMPTY_KEY) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

// Gives the same key that group_rows sorts by: the entry's name is already trimmed there, or
// replaced by UNNAMED_CLIENT when blank.
std::string sort_key(const ClientEntry& entry) { return normalize_client_name(entry.name); }

// Joins rows transitively: if row 1 shares a phone with row 2, and row 2 a document with row 3,
// all three become one entry, though 1 and 3 have nothing in common. Uniting with the first holder
// of a number is enough, as later holders are united with that same row. The text of `data` is
// moved into the entries, so it must not be read afterwards; the registries are returned with
// them.
Grouped group_rows(ClientRows& data) {
  const auto n = static_cast<uint32_t>(data.rows.size());
  DisjointSets sets(n);
  Grouped grouped{{}, KeyRegistry(MIN_DOCUMENT_DIGITS, n), KeyRegistry(MIN_PHONE_DIGITS, n)};
  for (uint32_t i = 0; i < n; ++i) {
    const int64_t id = data.rows[i].id;
    if (const auto first = grouped.documents.first_or_add(data.field(data.rows[i], Cpf), id))
      sets.unite(i, data.position_of(*first));
    if (const auto first = grouped.phones.first_or_add(data.field(data.rows[i], Phone), id))
      sets.unite(i, data.position_of(*first));
  }
  const Groups groups = collect_groups(sets, n);
  const uint32_t* members = groups.members.data();

  // The name key of each group's entry, then the entries in key order; equal keys keep the order
  // of the groups, which is ascending id. std::string compares as unsigned bytes, and UTF-8 byte
  // order is code-point order.
  struct SortItem {
    uint64_t prefix;
    uint32_t group;
  };
  // The keys are worked out for all groups before the first entry is filled, because fill_entry
  // moves the names out of the rows.
  std::vector<std::string> keys(groups.size());
  std::vector<SortItem> order(groups.size());
  for (uint32_t g = 0; g < groups.size(); ++g) {
    const std::string_view name =
        first_non_blank(data, members + groups.start[g], members + groups.start[g + 1], Name).second;
    keys[g] = normalize_client_name(name.empty() ? std::string_view(UNNAMED_CLIENT) : name);
    order[g] = {key_prefix(keys[g]), g};
  }
  // std::sort does not keep equal elements in order, so the group number is compared last to make
  // the result repeatable.
  std::sort(order.begin(), order.end(), [&](const SortItem& a, const SortItem& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int by_key = keys[a.group].compare(keys[b.group]);
    if (by_key != 0) return by_key < 0;
    return a.group < b.group;
  });

  grouped.entries.resize(groups.size());
  for (size_t i = 0; i < order.size(); ++i) {
    const uint32_t g = order[i].group;
    fill_entry(grouped.entries[i], data, members + groups.start[g], members + groups.start[g + 1]);
  }
  return grouped;
}

// Each entry gets its own shared, immutable allocation, so copies of the list can refer to the
// same entries. The vector passed in is left with moved-from entries.
ClientDirectory share_entries(std::vector<ClientEntry>&& entries) {
  ClientDirectory::Entries shared;
  shared.reserve(entries.size());
  for (ClientEntry& entry : entries) shared.push_back(std::make_shared<const ClientEntry>(std::move(entry)));
  return ClientDirectory(std::move(shared));
}

}  // namespace grouping

// Skips the activity queries, so order and device counts and the latest order are not filled in.
// It suits callers that only need identities and contact fields.
ClientDirectory build_client_groups(SQLite::Database& db) {
  grouping::ClientRows data = grouping::read_client_rows(db, CLIENT_ROWS_SQL);
  return grouping::share_entries(grouping::group_rows(data).entries);
}

// Adds each entry's activity (order and device counts, latest order) to entries built without it.
void add_client_activity(SQLite::Database& db, std::vector<ClientEntry>& directory) {
  // Entry of each row id; rows are few per entry, so one sorted vector serves as the map.
  std::vector<std::pair<int64_t, uint32_t>> entry_of_row;
  for (uint32_t e = 0; e < directory.size(); ++e)
    for (const int64_t id : directory[e].ids) entry_of_row.emplace_back(id, e);
  std::sort(entry_of_row.begin(), entry_of_row.end());
  const auto entry_for = [&](sqlite3_stmt* stmt) -> ClientEntry* {
    if (sqlite3_column_type(stmt, 0) == SQLITE_NULL) return nullptr;  // an order or device without client
    const int64_t id = sqlite3_column_int64(stmt, 0);
    // Pairing the id with 0, the lowest entry number, makes the search land on the pair for that
    // id if there is one. An id that belongs to no entry answers null and its row is skipped.
    const auto it = std::lower_bound(entry_of_row.begin(), entry_of_row.end(), std::pair<int64_t, uint32_t>(id, 0));
    return it != entry_of_row.end() && it->first == id ? &directory[it->second] : nullptr;
  };
  step_rows(db, CLIENT_ORDER_ACTIVITY_SQL, std::nullopt, [&](sqlite3_stmt* stmt) {
    ClientEntry* entry = entry_for(stmt);
    if (!entry) return;
    // Counts are added rather than assigned because one entry may own several client rows: with 3
    // orders on row 4 and 2 on row 9, the entry ends at 5.
    entry->order_count += sqlite3_column_int64(stmt, 1);
    if (sqlite3_column_type(stmt, 2) == SQLITE_NULL) return;
    const std::string_view last(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)),
                                static_cast<size_t>(sqlite3_column_bytes(stmt, 2)));
    // The latest date is chosen by comparing text, so this relies on timestamps whose text order
    // is their time order.
    if (!entry->last_order_at || last > *entry->last_order_at) entry->last_order_at = std::string(last);
  });
  step_rows(db, CLIENT_DEVICE_ACTIVITY_SQL, std::nullopt, [&](sqlite3_stmt* stmt) {
    if (ClientEntry* entry = entry_for(stmt)) entry->device_count += sqlite3_column_int64(stmt, 1);
  });
}

ClientDirectory build_client_directory(SQLite::Database& db) {
  // One read transaction (unless the caller's): the groups and their activity come from one moment.
  std::optional<SQLite::Transaction> snapshot;
  // SQLite does not nest BEGIN, so a transaction is opened only when the connection is in
  // autocommit mode. A deferred one fixes its snapshot at the first read. It is never committed;
  // leaving the function ends it, with nothing written to lose.
  if (sqlite3_get_autocommit(db.getHandle())) snapshot.emplace(db, SQLite::TransactionBehavior::DEFERRED);
  grouping::ClientRows data = grouping::read_client_rows(db, CLIENT_ROWS_SQL);
  std::vector<ClientEntry> entries = grouping::group_rows(data).entries;
  add_client_activity(db, entries);
  return grouping::share_entries(std::move(entries));
}

std::shared_ptr<const ClientDirectory> shared_client_directory() {
  // The three names are the tables that the directory's queries read; a query on a further table
  // needs its name here as well. The object is static, so all callers in the process share it.
  static store::SharedFigure<ClientDirectory> shared({"clients", "service_orders", "devices"});
  return shared.get("", core::now_timestamp(), [] {
    store::Connection db = store::get_db(store::Reads::whole_tables);
    return store::SharedFigure<ClientDirectory>::Computed{build_client_directory(db), ""};
  });
}

int64_t count_client_orders(SQLite::Database& db, const std::vector<int64_t>& ids) {
  SQLite::Statement count(db, "SELECT COUNT(*) FROM service_orders WHERE client_id IN (SELECT value FROM json_each(?))");
  count.bind(1, json_id_list(ids));
  count.executeStep();
  return count.getColumn(0).getInt64();
}

// Returns a copy, since the directory that holds the entry is gone when the function ends. Any row
// id of a merged client finds the entry, not only the lowest one.
std::optional<ClientEntry> get_client_group(SQLite::Database& db, int64_t client_id) {
  const ClientDirectory directory = build_client_groups(db);
  if (const ClientEntry* entry = find_client_group(directory, client_id)) return *entry;
  return std::nullopt;
}

// The pointer refers into the directory and is valid only while that directory's entries live.
const ClientEntry* find_client_group(const ClientDirectory& directory, int64_t client_id) {
  for (const ClientEntry& entry : directory)
    if (entry.contains(client_id)) return &entry;
  return nullptr;
}

// A document match is enough by itself, while a phone match also needs the same normalized name
// when one is given, since relatives may share a phone. Without a name the phone alone decides.
// Entries are tried in name order and the first match wins. Numbers below the minimum length are
// ignored, and if neither is usable the database is not read.
std::optional<int64_t> find_existing_client_id(SQLite::Database& db, std::string_view cpf, std::string_view phone,
                                               std::optional<std::string_view> name) {
  const std::string document_digits = normalize_client_digits(cpf);
  const std::string phone_digits = normalize_client_digits(phone);
  const std::string name_key = normalize_client_name(name.value_or(""));
  const bool by_document = document_digits.size() >= MIN_DOCUMENT_DIGITS;
  const bool by_phone = phone_digits.size() >= MIN_PHONE_DIGITS;
  if (!by_document && !by_phone) return std::nullopt;
  for (const ClientEntry& entry : build_client_groups(db)) {
    if (by_document && normalize_client_digits(entry.cpf) == document_digits) return entry.id;
    if (by_phone && normalize_client_digits(entry.phone) == phone_digits &&
        (name_key.empty() || name_key == normalize_client_name(entry.name)))
      return entry.id;
  }
  return std::nullopt;
}

std::optional<ClientEntry> find_client_edit_conflict(SQLite::Database& db, const std::vector<int64_t>& own_ids,
                                                     std::string_view cpf, std::string_view phone) {
  // Tested before the directory is built to spare a full read of the clients when neither number
  // could match. The overload below repeats the test because it is also callable on its own.
  if (!has_lookup_key(cpf, phone)) return std::nullopt;
  const ClientDirectory directory = build_client_groups(db);
  const ClientEntry* conflict = find_client_edit_conflict(directory, own_ids, cpf, phone);
  if (!conflict) return std::nullopt;
  return *conflict;
}

const ClientEntry* find_client_edit_conflict(const ClientDirectory& directory, const std::vector<int64_t>& own_ids,
                                             std::string_view cpf, std::string_view phone) {
  const std::string document_digits = normalize_client_digits(cpf);
  const std::string phone_digits = normalize_client_digits(phone);
  const bool by_document = document_digits.size() >= MIN_DOCUMENT_DIGITS;
  const bool by_phone = phone_digits.size() >= MIN_PHONE_DIGITS;
  if (!by_document && !by_phone) return nullptr;
  for (const ClientEntry& entry : directory) {
    // One shared id is enough to treat an entry as the client being edited, so keeping its own
    // document or phone is not reported as a conflict.
    const bool own = std::any_of(own_ids.begin(), own_ids.end(), [&](int64_t id) { return entry.contains(id); });
    if (own) continue;
    if (by_document && normalize_client_digits(entry.cpf) == document_digits) return &entry;
    if (by_phone && normalize_client_digits(entry.phone) == phone_digits) return &entry;
  }
  return nullptr;
}

// Results follow the directory's order and point into it, so it must outlive them. The minimum of
// two counts characters, not bytes: "é" takes two bytes but is still too short. A limit of 0 gives
// an empty result.
std::vector<const ClientEntry*> search_client_directory(const ClientDirectory& directory, std::string_view q,
                                                        size_t limit) {
  std::vector<const ClientEntry*> found;
  const std::string query = unicode_lower(unicode_trim(q));
  if (core::character_count(query) < 2) return found;
  const std::string query_digits = normalize_client_digits(query);
  const bool by_digits = query_digits.size() >= MIN_QUERY_DIGITS;
  for (const ClientEntry& entry : directory) {
    if (found.size() >= limit) break;
    bool match = contains(search_text(entry), query);
    if (!match && by_digits) {
      // Lets a query match whatever the punctuation: "98765-4321" is not part of the text "(11)
      // 987654321", but its digits are part of 11987654321. The blank between the numbers stops a
      // match from running from the phone into the document.
      const std::string digit_text = normalize_client_digits(entry.phone) + " " + normalize_client_digits(entry.cpf);
      match = contains(digit_text, query_digits);
    }
    if (match) found.push_back(&entry);
  }
  return found;
}

// Unlike search_client_directory, this neither trims the query nor asks for a minimum length; an
// empty query is contained in every text and so lets every entry through.
bool matches_list_filter(const ClientEntry& entry, std::string_view q) {
  const std::string query = unicode_lower(q);
  if (contains(search_text(entry), query)) return true;
  const std::string query_digits = normalize_client_digits(q);
  if (query_digits.size() < MIN_QUERY_DIGITS) return false;
  return contains(normalize_client_digits(entry.phone) + normalize_client_digits(entry.cpf), query_digits);
}

json entry_to_json(const ClientEntry& entry) {
  json value = {
      {"id", entry.id},
      {"ids", entry.ids},
      {"name", entry.name},
      {"phone", entry.phone},
      {"cpf", entry.cpf},
      {"email", entry.email},
      {"address", entry.address},
      {"notes", entry.notes},
      {"order_count", entry.order_count},
      {"device_count", entry.device_count},
  };
  // An entry without orders carries an explicit null here, so the key is present either way.
  value["last_order_at"] = entry.last_order_at ? json(*entry.last_order_at) : json();
  return value;
}

namespace {

// The greeting around the client's name.
constexpr std::string_view GREETING_HEAD = "Olá, ";
constexpr std::string_view UNNAMED_GREETING = "cliente";
std::string greeting_tail(std::string_view company_name) {
  std::string tail = "! Aqui é da ";
  tail += company_name;
  tail += ".";
  return tail;
}

}  // namespace

// The name "Ana" and the company "Loja" give "Olá, Ana! Aqui é da Loja."; an empty name gives
// "Olá, cliente! ...".
std::string client_greeting(std::string_view name, std::string_view company_name) {
  std::string greeting(GREETING_HEAD);
  greeting += name.empty() ? UNNAMED_GREETING : name;
  greeting += greeting_tail(company_name);
  return greeting;
}

std::string client_whatsapp_url(const ClientEntry& entry, std::string_view company_name) {
  return messages::whatsapp_url(entry.phone, client_greeting(entry.name, company_name));
}

// The parts of the greeting that do not depend on the client are encoded once, so a long list only
// encodes the names. The pieces must stay in step with client_greeting, or the two ways of making
// a link would give different messages.
ClientWhatsAppLinks::ClientWhatsAppLinks(std::string_view company_name)
    : encoded_head_(messages::whatsapp_text_encoded(std::string(GREETING_HEAD))),
      encoded_tail_(messages::whatsapp_text_encoded(greeting_tail(company_name))) {}

// Replaces whatever `url` held, so one string can be reused from entry to entry. An empty head
// means there is no link for this phone, and `url` is then left empty instead of holding a bare
// greeting.
void ClientWhatsAppLinks::write(const ClientEntry& entry, std::string& url) const {
  url = messages::whatsapp_url_head(entry.phone);
  if (url.empty()) return;
  url += encoded_head_;
  url += messages::whatsapp_text_encoded(entry.name.empty() ? std::string(UNNAMED_GREETING) : entry.name);
  url += encoded_tail_;
}

int64_t insert_client(SQLite::Database& db, const ClientFields& fields, const std::string& now) {
  store::execute(db,
                 "INSERT INTO clients (name, phone, cpf, email, address, notes, is_demo, created_at) "
                 "VALUES (?, ?, ?, ?, ?, ?, 0, ?)",
                 fields.name, fields.phone, fields.cpf, fields.email, fields.address, fields.notes, now);
  // The row id is the connection's latest insert, so it must be read before anything else is
  // inserted on it.
  return db.getLastInsertRowid();
}

// Writes the same six values to every row of a merged client, so the rows agree afterwards. Empty
// fields are written as well and clear what was stored.
int update_client_rows(SQLite::Database& db, const std::vector<int64_t>& ids, const ClientFields& fields) {
  return store::execute(db,
                        "UPDATE clients SET name = ?, phone = ?, cpf = ?, email = ?, address = ?, notes = ? "
                        "WHERE id IN (SELECT value FROM json_each(?))",
                        fields.name, fields.phone, fields.cpf, fields.email, fields.address, fields.notes,
                        json_id_list(ids));
}

std::string client_update_details(const ClientFields& fields) {
  auto or_dash = [](const std::string& value) { return value.empty() ? std::string("-") : value; };
  return "Dados atualizados: nome=" + fields.name + "; telefone=" + or_dash(fields.phone) +
         "; CPF=" + or_dash(fields.cpf) + "; e-mail=" + or_dash(fields.email);
}

// The left join keeps orders that have no device, with null device columns. Orders created at the
// same moment are listed with the higher id first.
json client_orders(SQLite::Database& db, const std::vector<int64_t>& ids) {
  return store::query_rows(db,
                           "SELECT so.*, d.device_type, d.brand, d.model, d.imei, d.color "
                           "FROM service_orders so LEFT JOIN devices d ON d.id = so.device_id "
                           "WHERE so.client_id IN (SELECT value FROM json_each(?)) "
                           "ORDER BY so.created_at DESC, so.id DESC",
                           json_id_list(ids));
}

// Expects rows shaped like those of client_orders: the keys quote_value, device_id and created_at
// must be present, though they may be null, because reading a missing key of a const json object
// is undefined.
json client_order_stats(const json& orders) {
  int64_t active = 0;
  int64_t delivered = 0;
  int64_t cancelled = 0;
  double total_value = 0.0;
  std::vector<int64_t> devices;
  std::optional<std::string> last_order_at;
  for (const json& order : orders) {
    const std::string status = order.value("status", "");
    // Delivered and cancelled are tested first, so neither can be counted as active. A status
    // outside the known labels adds to total_orders only, so the three counts may sum to less than
    // the total.
    if (status == orders::STATUS_DELIVERED)
      ++delivered;
    else if (status == orders::STATUS_CANCELLED)
      ++cancelled;
    else if (std::find(orders::STATUS_LABELS.begin(), orders::STATUS_LABELS.end(), status) != orders::STATUS_LABELS.end())
      ++active;
    // Cancelled orders bring no value: a delivered order of 100 and a cancelled one of 50 give a
    // total of 100. An order without a numeric quote adds nothing.
    if (status != orders::STATUS_CANCELLED && order["quote_value"].is_number())
      total_value += order["quote_value"].get<double>();
    if (order["device_id"].is_number_integer()) devices.push_back(order["device_id"].get<int64_t>());
    if (order["created_at"].is_string()) {
      const std::string created = order["created_at"].get<std::string>();
      if (!last_order_at || created > *last_order_at) last_order_at = created;
    }
  }
  // unique removes only neighbouring duplicates, so the ids are sorted first: {5, 3, 5} becomes
  // {3, 5, 5}, then {3, 5}, and counts as two devices.
  std::sort(devices.begin(), devices.end());
  devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
  json stats = {
      {"total_orders", static_cast<int64_t>(orders.size())},
      {"active_orders", active},
      {"delivered_orders", delivered},
      {"cancelled_orders", cancelled},
      {"device_count", static_cast<int64_t>(devices.size())},
      {"total_value", total_value},
  };
  stats["last_order_at"] = last_order_at ? json(*last_order_at) : json();
  return stats;
}

}  // namespace zv::clients
