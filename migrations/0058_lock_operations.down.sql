drop function lock_ticket_call(text, bigint, bigint, bigint, text, bigint, uuid, integer, timestamptz);
drop function lock_acquire(bigint, bigint, bigint, text, bigint, uuid, integer, integer, timestamptz);
drop function lock_answer(text, named_lock, lock_ticket);
drop function lock_grant_next(named_lock, timestamptz);
drop function lock_wait_check_key();
