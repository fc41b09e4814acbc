// The inputs of one call over the in-process host: the arrays, kept alive,
// and the views SimHost::call takes (a null array stands for a missing one).
#pragma once

#include <utility>
#include <vector>

#include "gateway/sim_host.h"

namespace kestrel {
namespace test {

struct Args {
  std::vector<ArrayPtr> keep;
  std::vector<const HostArray*> views;
  Args& add(ArrayPtr a) {
    views.push_back(a.get());
    keep.push_back(std::move(a));
    return *this;
  }
};

}  // namespace test
}  // namespace kestrel
