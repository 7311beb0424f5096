#pragma once
// Phone serials as the server accepts them from outside.

#include <string_view>

namespace tarvio::device {

// A phone serial as routes accept it: ^[A-Za-z0-9._:\-]{1,64}$.
bool ValidSerial(std::string_view serial);

}  // namespace tarvio::device
