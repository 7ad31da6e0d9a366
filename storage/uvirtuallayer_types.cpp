/*
 * Writes an item's attributes as text lines, with the modification time in the user's locale but
 * in UTC.
 */
#include "storage/uvirtuallayer_types.h"

#include <cmath>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

namespace korvix {
namespace {

// Rounds to the nearest second: 25569.5 days gives 0.5 * 86400 = 43200 seconds, which is 12:00 on
// 1970-01-01.
std::string FormatDateTime(double days) {
  // 25569 days lie between 1899-12-30 and 1970-01-01.
  const double seconds = std::floor((days - 25569.0) * 86400.0 + 0.5);
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::ostringstream out;
  try {
    out.imbue(std::locale(""));
  } catch (const std::exception&) {
    // Keep the classic locale when the user's one is not available.
  }
  out << std::put_time(&tm, "%x") << ' ' << std::put_time(&tm, "%X");
  return out.str();
}

}  // namespace

void TVirtualLayer_Item::GetDescription(std::string& text) const {
  const TVirtualLayer_Attributes* a = GetAttributes();
  if (!a) return;
  text += "Regular attributes: ";
  std::string list;
  if (a->IsReadOnly()) list += "Read Only,";
  if (a->IsHidden()) list += "Hidden,";
  if (a->IsSystemFile()) list += "System file,";
  // Drops the last comma, so "Read Only,Hidden," loses its end; pop_back on an empty string would
  // be undefined.
  if (!list.empty()) list.pop_back();
  text += list + "\r\n";
  text += "Last modification: " + FormatDateTime(a->LastModification()) + "\r\n";
}

}  // namespace korvix
