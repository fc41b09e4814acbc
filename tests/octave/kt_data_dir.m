function d = kt_data_dir()
  % The folder of the bundled correspondence sets: KESTREL_DATA_DIR, else
  % the repository's data/ seen from tests/octave.
  d = getenv('KESTREL_DATA_DIR');
  if isempty(d)
    d = fullfile('..', '..', 'data');
  end
  kt_assert(exist(fullfile(d, 'graf1_3.pairs.txt'), 'file') == 2, ...
            'data folder %s does not hold graf1_3.pairs.txt', d);
end
