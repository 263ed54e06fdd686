drop trigger user_session_generation_advance on user_;
drop function user_session_generation_advance();
alter table user_ drop column session_generation;
