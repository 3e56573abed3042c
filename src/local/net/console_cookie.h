// The console's session cookie by its name: the console sets and reads it, and the apps port
// takes it out of every request before a worker sees it. Browsers send the cookies of a host to
// all its ports, so a page of the apps port at 127.0.0.1 or localhost would otherwise hand a
// worker the console's session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace local::net {

// "vmr_console_PORT", PORT the console's: two vmr-local on one machine keep their sessions apart.
std::string consoleCookieName(int port);

// Whether `name` is the session cookie of the console of any vmr-local ("vmr_console_" and
// digits): a browser holds that of every vmr-local of the machine, and each would hand it on.
bool isConsoleCookieName(std::string_view name);

// A Cookie header's value without the console's cookies (read as the console reads its own: the
// name between blanks, up to "="); the other cookies stay in their order, byte for byte, with
// the separators between them. nullopt when no cookie is left.
std::optional<std::string> withoutConsoleCookies(std::string_view header);

}  // namespace local::net
