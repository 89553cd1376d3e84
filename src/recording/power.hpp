#pragma once
// Managed state of the earlier recording path: the no-idle-sleep assertion state: none held, failure count 0, no last error.
// Registered once at start-up; its commands receive it injected. The fields arrive with
// the feature that owns this folder.

namespace nuvra::recording {

struct RecordingPowerManager {
};

}
