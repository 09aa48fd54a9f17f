// The application's held tabs: tabs the user closed while their shell still
// ran, kept whole and running in the shared held list, with where they stood
// in the tab list and the deck.
#pragma once

#include "deck/closed_tabs.hpp"
#include "shell/tab.hpp"

namespace tolvane::app {

using ClosedTab = tolvane::ClosedTab<Tab>;
using HeldTabs = tolvane::ClosedTabs<Tab>;

}  // namespace tolvane::app
