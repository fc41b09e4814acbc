function out = kt_call(name, nout, varargin)
  % out = kt_call(NAME, NOUT, args...) calls the plug-in NAME with the given
  % inputs asking for NOUT outputs and returns them in a 1xNOUT cell. With
  % NOUT 0 the call is a plain statement, and the value the host keeps in
  % ans, if any, is returned as the single cell element.
  if nout == 0
    clear ans;
    feval(name, varargin{:});
    if exist('ans', 'var')
      out = {ans};
    else
      out = {};
    end
  else
    out = cell(1, nout);
    [out{:}] = feval(name, varargin{:});
  end
end
