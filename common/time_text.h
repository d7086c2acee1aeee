// Local-time conversions and the date/time texts of logs, banners and names.
#pragma once

#include <ctime>
#include <string>

#include "common/clock.h"

namespace orv {

std::tm LocalTm(Clock::Wall t);
std::tm UtcTm(Clock::Wall t);
// "dd/mm/yyyy hh:nn:ss" (regional date and time separators of a Spanish machine).
std::string FechaHoraTexto(const std::tm& tm);
// "hh:nn:ss".
std::string HoraTexto(const std::tm& tm);
// "yyyy-mm-dd".
std::string FechaIsoTexto(const std::tm& tm);
// A number identifying the local calendar day of `tm`.
long DiaLocal(const std::tm& tm);

}  // namespace orv
