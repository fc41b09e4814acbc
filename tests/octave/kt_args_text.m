function t = kt_args_text(args)
  % t = kt_args_text(ARGS): the cell ARGS of call arguments as one line of
  % text for a message, e.g. "'MaxDistance', 3, 'Seed', []".
  parts = cell(1, numel(args));
  for k = 1:numel(args)
    a = args{k};
    if ischar(a) && size(a, 1) <= 1
      parts{k} = ['''' a ''''];
    elseif (isnumeric(a) || islogical(a)) && ndims(a) == 2 && numel(a) <= 4
      parts{k} = mat2str(a);
      if ~isa(a, 'double') && ~islogical(a)
        parts{k} = sprintf('%s(%s)', class(a), parts{k});
      end
    else
      parts{k} = sprintf('<%s %s>', strjoin(arrayfun(@num2str, size(a), 'UniformOutput', false), 'x'), class(a));
    end
  end
  t = strjoin(parts, ', ');
end
