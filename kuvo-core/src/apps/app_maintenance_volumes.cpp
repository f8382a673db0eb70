// An app's data volumes, and the small questions backup, restore and remove ask about them.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kuvo/app_maintenance.hpp"
#include "kuvo/runtime.hpp"

namespace kuvo {

namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 as a date of the proleptic Gregorian calendar (the well-known
// era-based conversion: 400-year eras of 146097 days, years starting on 1 March).
CivilDate civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned month_index = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const unsigned month = month_index < 10 ? month_index + 3 : month_index - 9;
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

std::vector<std::string> app_data_volumes(const Recipe& recipe) {
  std::vector<std::string> volumes;
  auto add = [&volumes](const RecipeService& service) {
    for (const VolumeMount& mount : service.mounts) {
      if (std::find(volumes.begin(), volumes.end(), mount.volume) == volumes.end()) volumes.push_back(mount.volume);
    }
  };
  add(recipe.app);
  for (const RecipeService& helper : recipe.helpers) add(helper);
  return volumes;
}

std::optional<std::string> check_volume_exists(std::span<const std::string>& remaining,
                                               const ProgramRunner& runner, std::string_view program) {
  while (!remaining.empty()) {
    const std::string& volume = remaining.front();
    remaining = remaining.subspan(1);
    if (volume_is_present(runner, program, volume)) return volume;
  }
  return std::nullopt;
}

std::string backup_stamp(std::int64_t seconds_since_epoch) {
  const std::int64_t seconds = std::max<std::int64_t>(seconds_since_epoch, 0);
  const std::int64_t days = seconds / 86400;
  const std::int64_t second_of_day = seconds % 86400;
  const CivilDate date = civil_from_days(days);
  char text[48];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u-%02lld%02lld", static_cast<long long>(date.year), date.month,
                date.day, static_cast<long long>(second_of_day / 3600),
                static_cast<long long>((second_of_day / 60) % 60));
  return text;
}

std::optional<std::filesystem::path> default_backups_folder(const std::filesystem::path& data_folder) {
  // "/home/me/.vorlet/" and "/home/me/.vorlet/." name the same folder as "/home/me/.vorlet":
  // its parent is /home/me, never the data folder itself.
  std::filesystem::path folder = data_folder.lexically_normal();
  if (folder.filename().empty() && folder.has_relative_path()) folder = folder.parent_path();
  // The root has no folder beside it: "/" is its own parent.
  if (!folder.has_relative_path()) return std::nullopt;
  std::filesystem::path parent = folder.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent / "Veltmar AI Kuvo backups";
}

}  // namespace kuvo
