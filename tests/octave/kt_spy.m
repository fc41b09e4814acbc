function varargout = kt_spy(action, varargin)
  % Stand-ins for the plug-ins, to see what the MATLAB-style functions pass
  % to them and to hand back chosen outputs.
  %   kt_spy('on')      puts M-file stand-ins for kestrelH, kestrelF,
  %                     kestrelFiter and kestrelEstimate (TC_PAIRS its
  %                     second input, INFO [] its fourth output) in front
  %                     of the MEX files on the path
  %   kt_spy('off')     takes them away again; the MEX files run
  %   kt_spy('reply', M, INL, STATS)  what the stand-ins return from now on
  %                     ([] for any of them: the zero model, no inliers,
  %                     zero STATS, sized by the call's TC_PAIRS)
  %   c = kt_spy('calls')  the calls recorded since 'on' or the last
  %                     'calls': a struct array with fields name and args
  % The stand-ins record through kt_spy('record', NAME, ARGS).
  global KT_SPY
  switch action
    case 'on'
      d = tempname();
      mkdir(d);
      for name = {'kestrelH', 'kestrelF', 'kestrelFiter', 'kestrelEstimate'}
        fid = fopen(fullfile(d, [name{1} '.m']), 'w');
        fprintf(fid, 'function [M, INL, STATS, INFO] = %s(varargin)\n', name{1});
        fprintf(fid, '  [M, INL, STATS] = kt_spy(''record'', ''%s'', varargin);\n', name{1});
        fprintf(fid, '  INFO = [];\n');
        fprintf(fid, 'end\n');
        fclose(fid);
      end
      addpath(d);
      KT_SPY = struct('dir', d, 'calls', struct('name', {}, 'args', {}), 'reply', {{[], [], []}});
      kt_assert(strcmp(which('kestrelH'), fullfile(d, 'kestrelH.m')), 'kt_spy: the stand-in of kestrelH is not the one found');
    case 'off'
      rmpath(KT_SPY.dir);
      confirm_recursive_rmdir(false, 'local');
      rmdir(KT_SPY.dir, 's');
      KT_SPY = [];
      kt_assert(~isempty(strfind(which('kestrelH'), mexext())), 'kt_spy: kestrelH is not the MEX file again');
    case 'reply'
      KT_SPY.reply = varargin;
    case 'calls'
      varargout{1} = KT_SPY.calls;
      KT_SPY.calls = struct('name', {}, 'args', {});
    case 'record'
      args = varargin{2};
      KT_SPY.calls(end + 1) = struct('name', varargin{1}, 'args', {args});
      n = size(args{1 + strcmp(varargin{1}, 'kestrelEstimate')}, 2);
      out = {zeros(3), false(1, n), zeros(1, n + 3, 'int32')};
      for k = 1:3
        if ~isempty(KT_SPY.reply{k})
          out{k} = KT_SPY.reply{k};
        end
      end
      varargout = out;
    otherwise
      error('kt_spy: unknown action %s', action);
  end
end
