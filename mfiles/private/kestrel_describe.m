function t = kestrel_describe(v)
% KESTREL_DESCRIBE  A short text for a value that a message reports: the
% value itself for a real numeric or logical scalar and for a line of text,
% its size and class otherwise ("a 1-by-2 double array").
  if (isnumeric(v) || islogical(v)) && isscalar(v) && isreal(v) && ~issparse(v)
    t = mat2str(v);
  elseif ischar(v) && size(v, 1) <= 1 && ndims(v) == 2
    t = ['''' v ''''];
  elseif isa(v, 'string') && isscalar(v)
    t = ['"' char(v) '"'];
  else
    dims = sprintf('%d-by-', size(v));
    dims = dims(1:end - 4);
    kind = class(v);
    if isnumeric(v) && ~isreal(v)
      kind = ['complex ' kind];
    end
    if issparse(v)
      kind = ['sparse ' kind];
    end
    t = sprintf('a %s %s array', dims, kind);
  end
end
