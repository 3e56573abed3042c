/*
 * Reads the system clock as whole seconds and formats such seconds as UTC text.
 */
#include "local/store/unix_time.h"

#include <chrono>

#include <fmt/format.h>

namespace local::store {

std::int64_t nowUnix() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string formatTime(std::int64_t unixSeconds) {
  using namespace std::chrono;
  sys_seconds tp{seconds{unixSeconds}};
  // floor rounds down where a plain cast rounds towards zero, so -1 lands on 1969-12-31 and leaves
  // 23:59:59.
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss hms{tp - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}


}  // namespace local::store
