#include "core/time_zone.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>

namespace veltrane {

namespace {

constexpr int64_t kDay = 86400;

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

// Instants come from result rows, any 64-bit value: sums and products that
// would leave 64 bits are none, never wrapped.
std::optional<int64_t> checked_add(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
std::optional<int64_t> checked_mul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// A reader of the rule's text; every step fails by returning false.
class RuleText {
 public:
  explicit RuleText(std::string_view s) : s_(s) {}
  bool at_end() const { return i_ == s_.size(); }
  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
    return false;
  }
  bool peek_sign_or_digit() const {
    return i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-' || std::isdigit(static_cast<unsigned char>(s_[i_])));
  }
  // A zone abbreviation: three or more letters, or <...> of letters, digits and signs.
  bool name() {
    if (take('<')) {
      const size_t from = i_;
      while (i_ < s_.size() && s_[i_] != '>') {
        const char c = s_[i_];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-') return false;
        ++i_;
      }
      return i_ - from >= 3 && take('>');
    }
    const size_t from = i_;
    while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) ++i_;
    return i_ - from >= 3;
  }
  bool number(int max_digits, int64_t* out) {
    const size_t from = i_;
    int64_t v = 0;
    while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_])) && i_ - from < size_t(max_digits))
      v = v * 10 + (s_[i_++] - '0');
    *out = v;
    return i_ > from;
  }
  // [+-]hh[:mm[:ss]] as seconds, sign applied.
  bool hms(int64_t* out) {
    const bool negative = take('-');
    if (!negative) take('+');
    int64_t h = 0, m = 0, sec = 0;
    if (!number(3, &h)) return false;
    if (take(':') && !number(2, &m)) return false;
    if (take(':') && !number(2, &sec)) return false;
    if (h > 167 || m > 59 || sec > 59) return false;
    *out = (negative ? -1 : 1) * (h * 3600 + m * 60 + sec);
    return true;
  }
  bool change(TimeZone::Rule::Change* c) {
    int64_t a = 0, b = 0, d = 0;
    if (take('M')) {
      if (!number(2, &a) || !take('.') || !number(1, &b) || !take('.') || !number(1, &d)) return false;
      if (a < 1 || a > 12 || b < 1 || b > 5 || d > 6) return false;
      *c = {'M', int(a), int(b), int(d), 0, 7200};
    } else if (take('J')) {
      if (!number(3, &a) || a < 1 || a > 365) return false;
      *c = {'J', 0, 0, 0, int(a), 7200};
    } else {
      if (!number(3, &a) || a > 365) return false;
      *c = {'D', 0, 0, 0, int(a), 7200};
    }
    return !take('/') || hms(&c->time);
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Days since 1970 of the day a change falls on in year `y`.
int64_t change_day(const TimeZone::Rule::Change& c, int64_t y) {
  const int64_t jan1 = days_from_civil(y, 1, 1);
  switch (c.kind) {
    case 'J': return jan1 + c.day - 1 + (is_leap(y) && c.day >= 60 ? 1 : 0);
    case 'D': return jan1 + c.day;
    default: {
      const int64_t first = days_from_civil(y, c.month, 1);
      const int64_t first_weekday = ((first % 7) + 11) % 7;  // 1970-01-01 was a Thursday (4)
      int64_t day = 1 + (c.weekday - first_weekday + 7) % 7 + (c.week - 1) * 7;
      while (day > days_in_month(y, c.month)) day -= 7;
      return first + day - 1;
    }
  }
}

// The UTC instant of a change in year `y`, made at `local_time` seconds of
// its day in a zone `offset` east of UTC.
std::optional<int64_t> change_instant(const TimeZone::Rule::Change& c, int64_t y, int64_t offset) {
  const auto midnight = checked_mul(change_day(c, y), kDay);
  const auto local = midnight ? checked_add(*midnight, c.time) : std::nullopt;
  return local ? checked_add(*local, -offset) : std::nullopt;
}

// The file's bytes, when it is a regular file (a folder of the database, a
// device or a FIFO named as a zone is none).
std::optional<std::string> read_regular_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    bytes.emplace();
    char buf[16384];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        bytes.reset();
        break;
      }
      bytes->append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return bytes;
}

uint32_t be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
int64_t be64(const unsigned char* p) { return int64_t(uint64_t(be32(p)) << 32 | be32(p + 4)); }

// A name of the database: letters, digits and "_+-" in parts joined by "/",
// none of them empty or beginning with a dot.
bool plausible_zone_name(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  size_t part = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      if (i == part || name[part] == '.') return false;
      part = i + 1;
      continue;
    }
    const char c = name[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// "+HH:MM", "+HHMM" or "+HH" (either sign).
std::optional<int64_t> fixed_offset(const std::string& s) {
  if (s.size() < 3 || (s[0] != '+' && s[0] != '-')) return std::nullopt;
  auto digit = [&](size_t i) { return i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); };
  if (!digit(1) || !digit(2)) return std::nullopt;
  const int64_t h = (s[1] - '0') * 10 + (s[2] - '0');
  int64_t m = 0;
  if (s.size() == 6 && s[3] == ':' && digit(4) && digit(5)) {
    m = (s[4] - '0') * 10 + (s[5] - '0');
  } else if (s.size() == 5 && digit(3) && digit(4)) {
    m = (s[3] - '0') * 10 + (s[4] - '0');
  } else if (s.size() != 3) {
    return std::nullopt;
  }
  if (h > 23 || m > 59) return std::nullopt;
  return (s[0] == '-' ? -1 : 1) * (h * 3600 + m * 60);
}

}  // namespace

int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

std::optional<TimeZone::Rule> TimeZone::Rule::parse(const std::string& text) {
  RuleText t(text);
  Rule rule;
  int64_t std_west = 0;
  if (!t.name() || !t.hms(&std_west)) return std::nullopt;
  rule.std_offset = -std_west;  // POSIX offsets count west of Greenwich
  if (t.at_end()) return rule;
  if (!t.name()) return std::nullopt;
  int64_t dst_west = std_west - 3600;
  if (t.peek_sign_or_digit() && !t.hms(&dst_west)) return std::nullopt;
  rule.dst_offset = -dst_west;
  // Without dates, the rules of the United States of 2007 apply.
  rule.start = {'M', 3, 2, 0, 0, 7200};
  rule.end = {'M', 11, 1, 0, 0, 7200};
  if (t.take(',') && !(t.change(&rule.start) && t.take(',') && t.change(&rule.end))) return std::nullopt;
  if (!t.at_end()) return std::nullopt;
  return rule;
}

std::optional<int64_t> TimeZone::Rule::offset_at(int64_t utc_seconds) const {
  if (!dst_offset) return std_offset;
  const auto local = checked_add(utc_seconds, std_offset);
  if (!local) return std::nullopt;
  const int64_t year = civil_from_days(floor_div(*local, kDay)).year;
  // Daylight saving starts at a local standard time and ends at a local
  // daylight time; a rule whose start follows its end lies across the new
  // year (the southern hemisphere).
  const auto starts = change_instant(start, year, std_offset);
  const auto ends = change_instant(end, year, *dst_offset);
  if (!starts || !ends) return std::nullopt;
  const bool in_dst = *starts < *ends ? (utc_seconds >= *starts && utc_seconds < *ends)
                                      : !(utc_seconds >= *ends && utc_seconds < *starts);
  return in_dst ? *dst_offset : std_offset;
}

std::shared_ptr<const TimeZone> TimeZone::find(const std::string& name) {
  if (name == "UTC" || name == "Z" || name == "Etc/UTC") {
    static const auto utc = std::make_shared<const TimeZone>();
    return utc;
  }
  if (auto fixed = fixed_offset(name)) {
    auto zone = std::make_shared<TimeZone>();
    zone->initial_offset_ = *fixed;
    return zone;
  }
  if (!plausible_zone_name(name)) return nullptr;

  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const TimeZone>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = cache.find(name); it != cache.end()) return it->second;

  const char* dir = std::getenv("TZDIR");
  const auto bytes = read_regular_file(std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/" + name);
  if (!bytes) return nullptr;
  auto zone = from_tzif(*bytes);
  if (zone) cache.emplace(name, zone);
  return zone;
}

std::shared_ptr<const TimeZone> TimeZone::from_tzif(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t size = bytes.size();
  if (size < 44 || bytes.compare(0, 4, "TZif") != 0) return nullptr;

  // Counts of one header: isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt.
  auto counts = [](const unsigned char* h, uint32_t c[6]) {
    for (int k = 0; k < 6; ++k) c[k] = be32(h + 20 + 4 * k);
  };
  uint32_t c[6];
  counts(p, c);
  int time_size = 4;
  size_t at = 44;
  if (p[4] >= '2') {
    // Skip the 32-bit block for the 64-bit one that follows it.
    at += size_t(c[3]) * 5 + size_t(c[4]) * 6 + c[5] + size_t(c[2]) * 8 + c[1] + c[0];
    if (at + 44 > size || bytes.compare(at, 4, "TZif") != 0) return nullptr;
    counts(p + at, c);
    at += 44;
    time_size = 8;
  }
  const size_t block = size_t(c[3]) * (time_size + 1) + size_t(c[4]) * 6 + c[5] + size_t(c[2]) * (time_size + 4) +
                       c[1] + c[0];
  if (c[4] == 0 || at + block > size) return nullptr;
  const unsigned char* times = p + at;
  const unsigned char* indices = times + size_t(c[3]) * time_size;
  const unsigned char* types = indices + c[3];

  auto zone = std::make_shared<TimeZone>();
  auto type_offset = [&](size_t k) { return int32_t(be32(types + 6 * k)); };
  zone->initial_offset_ = type_offset(0);
  for (uint32_t k = 0; k < c[3]; ++k) {
    if (indices[k] >= c[4]) return nullptr;
    const int64_t when = time_size == 8 ? be64(times + 8 * size_t(k)) : int64_t(int32_t(be32(times + 4 * size_t(k))));
    zone->transitions_.push_back({when, type_offset(indices[k])});
  }
  if (time_size == 8) {
    const size_t footer = at + block;
    if (footer < size && bytes[footer] == '\n') {
      const size_t close = bytes.find('\n', footer + 1);
      if (close != std::string::npos && close > footer + 1)
        zone->rule_ = Rule::parse(std::string(bytes.substr(footer + 1, close - footer - 1)));
    }
  }
  return zone;
}

std::optional<int64_t> TimeZone::offset_at(int64_t utc_seconds) const {
  if (transitions_.empty()) return rule_ ? rule_->offset_at(utc_seconds) : initial_offset_;
  if (utc_seconds < transitions_.front().at) return initial_offset_;
  if (rule_ && utc_seconds >= transitions_.back().at) return rule_->offset_at(utc_seconds);
  const auto after = std::upper_bound(transitions_.begin(), transitions_.end(), utc_seconds,
                                      [](int64_t t, const Transition& tr) { return t < tr.at; });
  return std::prev(after)->offset;
}

}  // namespace veltrane
