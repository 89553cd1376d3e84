#pragma once
// Managed state of the earlier recording path: the active legacy capture (none at start) behind its lock.
// Registered once at start-up; its commands receive it injected. The fields arrive with
// the feature that owns this folder.

namespace nuvra::recording {

struct NativeCaptureManager {
};

}
