function proposal = qpbo_soak_cb_keep(labels)
%QPBO_SOAK_CB_KEEP  Soak test callback: keeps the labels it receives in the
%   global qpbo_soak_cb_seen (the last call's only) and proposes 1 for every
%   open variable, 0 for the others.
global qpbo_soak_cb_seen
qpbo_soak_cb_seen = labels;
proposal = labels < 0;
end
