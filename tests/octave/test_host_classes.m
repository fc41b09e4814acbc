% Array classes that only a real host can pass: sparse, complex, cell,
% struct, function handles, empty optional arguments.
script = 'test_host_classes';
msg = kt_messages();
u = kt_synth_h(40, 0.3, 0.3, 2).u;
nl = char(10);
numeric_msg = ['kestrel: CONF, INL_LIMIT, MAX_SAMPLES and RAND_SEED must be numeric.' nl nl];
for p = kt_plugins()
  f = str2func(p.name);
  % {description, inputs, expected message}
  bad = {
    'sparse TC_PAIRS',         {sparse(u), 4, int32(1)},               msg.pairs
    'sparse TC_PAIRS, zeros',  {sparse([u, zeros(6, 3)]), 4, int32(1)}, msg.pairs
    'sparse THRESHOLD',        {u, sparse(4), int32(1)},               msg.threshold
    'sparse zero THRESHOLD',   {u, sparse(0), int32(1)},               msg.threshold
    'cell CONF',               {u, 4, int32(1), {0.9}},                numeric_msg
    'struct INL_LIMIT',        {u, 4, int32(1), 0.9, struct('a', 1)},  numeric_msg
    'handle MAX_SAMPLES',      {u, 4, int32(1), 0.9, 0, @sin},         numeric_msg
    'cell RAND_SEED',          {u, 4, int32(1), 0.9, 0, 50, {1}},      numeric_msg
  };
  for k = 1:rows(bad)
    args = bad{k, 2};
    kt_assert_error(@() f(args{:}), p.name, bad{k, 3}, sprintf('%s: %s', p.name, bad{k, 1}));
  end
  % Empty optional arguments read as 0: CONF 0, no inlier limit, no sample.
  [M, I, S] = f(u, 4, int32(1), [], [], [], []);
  [M0, I0, S0] = f(u, 4, int32(1), 0, 0, 0, 0);
  kt_assert_same({M, I, S}, {M0, I0, S0}, sprintf('%s: empty optional arguments', p.name));
  kt_assert(S(1) == 0, '%s: empty MAX_SAMPLES draws no sample', p.name);
  % Complex arguments are refused with the message each has for a wrong
  % type: their imaginary parts would otherwise be dropped unseen.
  cplx = {
    'complex TC_PAIRS',            {complex(u, 0), 4, int32(1)},        msg.pairs
    'complex THRESHOLD',           {u, complex(4, 3), int32(1)},        msg.threshold
    'complex THRESHOLD, imag 0',   {u, complex(4, 0), int32(1)},        msg.threshold
    'complex LO',                  {u, 4, complex(int32(1), int32(1))}, msg.lo
  };
  for k = 1:rows(cplx)
    args = cplx{k, 2};
    kt_assert_error(@() f(args{:}), p.name, cplx{k, 3}, sprintf('%s: %s', p.name, cplx{k, 1}));
  end
end
kt_pass(script, 'sparse, complex, cell, struct, handle and empty arguments');

% kestrelRefine: a sparse logical mask is no dense vector of bytes, a complex
% mask or model no real one; each is refused as a mask or a model of the
% wrong type. A sparse logical mask was once read as dense: a wrong answer
% and reads past its data.
nl2 = [nl nl];
inl_msg = ['LOGICAL or DOUBLE (0/1) vector expected as third parameter (inlier mask INL, one element per column of TC_PAIRS).' nl2];
model_msg = ['DOUBLE 3x3 matrix expected as second parameter (the model M of a kestrel plug-in).' nl2];
pairs_msg = ['DOUBLE 6xN matrix expected as first parameter (point pairs in homogenous coordinates).' nl2];
thr_msg = ['DOUBLE scalar expected as fourth parameter (threshold) and should be positive and finite.' nl2];
[M, INL] = kestrelH(u, 4, int32(1), 0.95, 0, 200, 5);
mask = double(INL);
mask_c = complex(mask, 0);
mask_c(1) = complex(1, 1);
bad = {
  'sparse logical mask',          {u, M, sparse(INL), 4, 'H'},          inl_msg
  'sparse logical mask, all off', {u, M, sparse(false(size(INL))), 4, 'H'}, inl_msg
  'complex mask 1+1i',            {u, M, mask_c, 4, 'H'},               inl_msg
  'complex mask, imag 0',         {u, M, complex(mask, 0), 4, 'H'},     inl_msg
  'complex model',                {u, complex(M, 0), INL, 4, 'H'},      model_msg
  'complex TC_PAIRS',             {complex(u, 0), M, INL, 4, 'H'},      pairs_msg
  'complex threshold',            {u, M, INL, complex(4, 1), 'H'},      thr_msg
};
for k = 1:rows(bad)
  args = bad{k, 2};
  kt_assert_error(@() kestrelRefine(args{:}), 'kestrelRefine', bad{k, 3}, bad{k, 1});
end
% The same mask in full form is taken.
[~, ~, INFO] = kestrelRefine(u, M, full(INL), 4, 'H');
kt_assert(INFO(1) ~= 4, 'the full mask was refused');
kt_pass(script, 'kestrelRefine: sparse logical and complex arguments refused');
