-- Every write of a lock or a ticket checks its row. A check written out as an expression is read back from its
-- stored text and prepared again by every statement that writes the table, four times an acquisition and
-- release, and for these long expressions that cost more than the writes. Each long one now calls a PL/pgSQL
-- function of the same columns, whose expression the session keeps prepared. Same names, same tests with the
-- same outcome for every row, null included: a row is refused exactly when the expression was false.
create function named_lock_name_is_valid(p_name text) returns boolean
language plpgsql immutable as $$
begin
    return char_length(p_name) between 1 and 200 and p_name ~ '^[A-Za-z0-9._-]+$';
end;
$$;

create function named_lock_holder_state_is_valid(p_holder bigint, p_depth integer, p_lease_end timestamptz,
                                                 p_fence bigint) returns boolean
language plpgsql immutable as $$
begin
    return (p_holder is null and p_depth = 0 and p_lease_end is null and p_fence is null)
        or (p_holder is not null and p_depth > 0 and p_lease_end is not null and p_fence is not null);
end;
$$;

create function lock_ticket_status_is_valid(p_status text) returns boolean
language plpgsql immutable as $$
begin
    return p_status in ('waiting', 'held', 'released', 'cancelled', 'expired', 'deadlocked');
end;
$$;

create function lock_ticket_state_is_valid(p_status text, p_wait_end timestamptz, p_fence bigint,
                                           p_held_at timestamptz, p_finished_at timestamptz) returns boolean
language plpgsql immutable as $$
begin
    return (p_status = 'waiting' and p_wait_end is not null
            and p_fence is null and p_held_at is null and p_finished_at is null)
        or (p_status = 'held' and p_wait_end is not null and p_fence is not null
            and p_held_at is not null and p_finished_at is null)
        or (p_status in ('released', 'cancelled', 'expired', 'deadlocked') and p_finished_at is not null);
end;
$$;

alter table named_lock
    drop constraint named_lock_name_valid,
    add constraint named_lock_name_valid check (named_lock_name_is_valid(name)),
    drop constraint named_lock_holder_state_valid,
    add constraint named_lock_holder_state_valid
        check (named_lock_holder_state_is_valid(holder_user_id, hold_depth, lease_expires_at, fence_token));

alter table lock_ticket
    drop constraint lock_ticket_status_valid,
    add constraint lock_ticket_status_valid check (lock_ticket_status_is_valid(status)),
    drop constraint lock_ticket_state_valid,
    add constraint lock_ticket_state_valid
        check (lock_ticket_state_is_valid(status, wait_expires_at, fence_token, held_at, finished_at));
