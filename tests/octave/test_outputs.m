% The three outputs: classes and sizes over pair counts at the borders of
% the code paths, calls with 0 to 3 outputs, and the orderly outcome for
% sets too small for one sample.
script = 'test_outputs';
t = 4;

function check_forms(name, M, I, S, n)
  kt_assert(strcmp(class(M), 'double') && isreal(M) && isequal(size(M), [3 3]), ...
            '%s, N %d: model is %s [%s]', name, n, class(M), num2str(size(M)));
  kt_assert(islogical(I) && isequal(size(I), [1 n]), '%s, N %d: INL is %s [%s]', ...
            name, n, class(I), num2str(size(I)));
  kt_assert(strcmp(class(S), 'int32') && isreal(S) && isequal(size(S), [1 n + 3]), ...
            '%s, N %d: STATS is %s [%s]', name, n, class(S), num2str(size(S)));
end

sizes.H = [0 1 3 4 5 9 10 11 50 400];
sizes.F = [0 1 6 7 8 9 10 16 50 400];
for p = kt_plugins()
  for n = sizes.(p.kind)
    if p.kind == 'H', u = kt_synth_h(max(n, 1), 0.3, 0.5, n).u; else, u = kt_synth_f(max(n, 1), 0.3, 0.5, n).u; end
    u = u(:, 1:n);
    for lo = int32([0 1])
      [M, I, S] = feval(p.name, u, t, lo, 0.95, 0, 100000, 9);
      check_forms(p.name, M, I, S, n);
      if n < p.sample
        kt_assert(all(M(:) == 0) && ~any(I) && all(S == 0), ...
                  '%s: %d pairs gave a non-zero result', p.name, n);
      else
        kt_assert(S(1) >= 1, '%s, N %d: no sample drawn', p.name, n);
      end
      if p.kind == 'H'
        kt_assert(all(S(4:end) == 0), '%s, N %d: STATS(4:end) not zero', p.name, n);
      end
    end
  end
end
kt_pass(script, 'classes and sizes: 3x3 double, 1xN logical, 1x(N+3) int32');

% Too small a set does not move the generator on.
for p = kt_plugins()
  if p.kind == 'H', u = kt_synth_h(80, 0.5, 0.5, 61).u; else, u = kt_synth_f(80, 0.5, 0.5, 61).u; end
  kt_prime_seed(p.name, 8);
  want = kt_call(p.name, 3, u, t, int32(1));
  kt_prime_seed(p.name, 8);
  for n = 0:p.sample - 1
    feval(p.name, u(:, 1:n), t, int32(1));
  end
  kt_assert_same(kt_call(p.name, 3, u, t, int32(1)), want, ...
                 sprintf('%s: run after calls on too small sets', p.name));
end
kt_pass(script, 'too small sets: zero outputs, generator untouched');

% 0, 1, 2 and 3 outputs: the same run; the host keeps the first outputs.
for p = kt_plugins()
  if p.kind == 'H', u = kt_synth_h(120, 0.4, 0.5, 62).u; else, u = kt_synth_f(120, 0.4, 0.5, 62).u; end
  for lo = int32([0 1])
    args = {u, t, lo, 0.95, 0, 100000, 13};
    full = kt_call(p.name, 3, args{:});
    kt_assert(any(full{1}(:) ~= 0) && any(full{2}), '%s: the run found no model', p.name);
    for nout = 0:2
      got = kt_call(p.name, nout, args{:});
      kt_assert(numel(got) == max(nout, 1), '%s: %d outputs asked, %d returned', p.name, nout, numel(got));
      kt_assert_same(got, full(1:max(nout, 1)), sprintf('%s LO %d with %d outputs', p.name, lo, nout));
    end
    % The call with fewer outputs leaves the generator where the full run does.
    kt_call(p.name, 1, args{:});
    a = kt_call(p.name, 3, args{1:6});
    kt_call(p.name, 3, args{:});
    b = kt_call(p.name, 3, args{1:6});
    kt_assert_same(a, b, sprintf('%s LO %d: continuation after 1 and after 3 outputs', p.name, lo));
  end
  raised = false;
  try
    [a1, a2, a3, a4] = feval(p.name, u, t, int32(0), 0.95, 0, 100);
  catch
    raised = true;
  end
  kt_assert(raised, '%s: a fourth output was returned', p.name);
end
kt_pass(script, 'calls with 0, 1, 2 and 3 outputs agree; a fourth is an error');
