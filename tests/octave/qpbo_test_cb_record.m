function proposal = qpbo_test_cb_record(labels)
%QPBO_TEST_CB_RECORD  Test callback: records the labels it receives in the
%   global qpbo_test_cb_log and proposes 1, 0, 1, 0, ... of the same count.
global qpbo_test_cb_log
qpbo_test_cb_log{end + 1} = labels;
proposal = logical(mod((1:numel(labels))', 2));
end
