alter table lock_ticket
    drop constraint lock_ticket_state_valid,
    add constraint lock_ticket_state_valid check (
        (status = 'waiting' and wait_expires_at is not null
            and fence_token is null and held_at is null and finished_at is null)
        or (status = 'held' and wait_expires_at is not null and fence_token is not null
            and held_at is not null and finished_at is null)
        or (status in ('released', 'cancelled', 'expired', 'deadlocked') and finished_at is not null)
    ),
    drop constraint lock_ticket_status_valid,
    add constraint lock_ticket_status_valid check (
        status in ('waiting', 'held', 'released', 'cancelled', 'expired', 'deadlocked'));

alter table named_lock
    drop constraint named_lock_holder_state_valid,
    add constraint named_lock_holder_state_valid check (
        (holder_user_id is null and hold_depth = 0 and lease_expires_at is null and fence_token is null)
        or (holder_user_id is not null and hold_depth > 0 and lease_expires_at is not null
            and fence_token is not null)
    ),
    drop constraint named_lock_name_valid,
    add constraint named_lock_name_valid check (char_length(name) between 1 and 200 and name ~ '^[A-Za-z0-9._-]+$');

drop function lock_ticket_state_is_valid(text, timestamptz, bigint, timestamptz, timestamptz);
drop function lock_ticket_status_is_valid(text);
drop function named_lock_holder_state_is_valid(bigint, integer, timestamptz, bigint);
drop function named_lock_name_is_valid(text);
