function qpbo_test_cb_nothing(labels) %#ok<INUSD>
%QPBO_TEST_CB_NOTHING  Test callback that returns no value.
end
