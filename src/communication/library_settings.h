// The values that belong to the library as a whole: the pause between polls
// of every wait-until-idle loop, whether an "FF" fault flag fails commands,
// the host's language and application, and the library's version. Readable
// and writable from any thread; a reader sees the old or the new value,
// never a mixture.
#pragma once

#include <chrono>
#include <string>

namespace communication {

inline constexpr const char* kLibraryVersion = "9.3.2";

// 50 ms at start.
std::chrono::nanoseconds GetIdlePollingPeriod();
void SetIdlePollingPeriod(std::chrono::nanoseconds period);

// True at start. Internal mode is the state in which it is false.
bool GetFfCheckEnabled();
void SetFfCheckEnabled(bool enabled);
inline bool IsInternalMode() { return !GetFfCheckEnabled(); }
inline void SetInternalMode(bool on) { SetFfCheckEnabled(!on); }

// "Unknown" at start; the same value as gateway::GetHostLanguage.
std::string GetHostLanguage();
void SetHostLanguage(std::string language);

// Empty at start.
std::string GetHostApplication();
void SetHostApplication(std::string application);

}  // namespace communication
