#pragma once
// Managed state of the earlier recording path: the shared legacy upload configuration (none at start).
// Registered once at start-up; its commands receive it injected. The fields arrive with
// the feature that owns this folder.

namespace nuvra::recording {

struct NativeRecordingSyncConfigManager {
};

}
