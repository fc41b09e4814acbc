#include "numeric/cancel.h"

namespace kestrel {
namespace {
thread_local CancelCheck g_check = nullptr;  // one check per thread, like the generator
thread_local void* g_ctx = nullptr;
}  // namespace

CancelScope::CancelScope(CancelCheck check, void* ctx) : prev_check_(g_check), prev_ctx_(g_ctx) {
  g_check = check;
  g_ctx = ctx;
}

CancelScope::~CancelScope() {
  g_check = prev_check_;
  g_ctx = prev_ctx_;
}

bool cancel_requested() { return g_check && g_check(g_ctx); }

}  // namespace kestrel
