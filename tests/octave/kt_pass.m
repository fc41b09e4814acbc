function kt_pass(script, group)
  % kt_pass(SCRIPT, GROUP) reports one passed group of checks.
  printf('PASS %s: %s\n', script, group);
end
