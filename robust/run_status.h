// How a run of a driver ended.
#pragma once

namespace kestrel {

// ok: the outputs are complete. out_of_memory: a work buffer could not be
// allocated; the outputs are to be discarded. cancelled: the run stopped at
// a check point on the host's request (robust/cancel.h), its outputs
// incomplete (the inlier mask and the sample counts unwritten; the model
// and the F histogram as far as the run got).
enum class RunStatus { ok = 0, out_of_memory = 1, cancelled = 2 };

}  // namespace kestrel
