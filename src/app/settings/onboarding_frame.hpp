// The first-start welcome in the frame: shown while its state is open,
// Escape stepping back from the interview and then closing it unanswered,
// and what an answer sets off (the answer saved first, then the companion
// turned off, brought back, started with the face chooser, or handed to
// the persona wizard).
#pragma once

#include "app/app.hpp"

namespace tolvane::app {

void onboarding_step(App& app, Frame& frame);

// What an answer does, after the window has closed (tests drive it too).
void onboarding_answer(App& app, const OnboardingOutcome& outcome);

}  // namespace tolvane::app
