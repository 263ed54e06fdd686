drop table lock_ticket;
drop table named_lock;
drop table lock_graph_guard;
drop sequence named_lock_fence_seq;
