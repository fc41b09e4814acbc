function kt_mixed_calls(rounds, sets)
  % kt_mixed_calls(ROUNDS, SETS): ROUNDS rounds of calls of every plug-in
  % with 0, 1, 2 and 3 outputs, LO on and off, on the pair sets SETS.H and
  % SETS.F, plus a usage call, an error call and a call on a too small set
  % each. Used to look for memory that calls leave behind.
  for r = 1:rounds
    for p = kt_plugins()
      u = sets.(p.kind);
      lo = int32(mod(floor(r / 4), 2));
      kt_call(p.name, mod(r, 4), u, 4, lo, 0.95, 0, 200);
      evalc(sprintf('%s(1, 2)', p.name));
      try
        feval(p.name, u, 4, lo, 2);
      catch
      end
      feval(p.name, u(:, 1:p.sample - 1), 4, lo);
    end
  end
end
