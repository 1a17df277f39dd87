#pragma once

namespace velmora {

class ScreenRegistry;

// The router's screens and the QML types that draw them: the shell's own and those of the
// screen modules it links, and the not-found page for paths that match no route.
void registerScreens(ScreenRegistry& registry);

}  // namespace velmora
