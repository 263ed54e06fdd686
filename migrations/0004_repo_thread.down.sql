drop table repo_thread_reply;
drop table repo_thread;
drop extension if exists ltree;
