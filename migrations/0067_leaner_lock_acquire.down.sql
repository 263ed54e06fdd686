-- A lock acquisition runs its statements as before, and the state and lease checks are written as before.
create function named_lock_holder_state_is_valid(p_holder bigint, p_depth integer, p_lease_end timestamptz,
                                                 p_fence bigint) returns boolean
language plpgsql immutable as $$
begin
    return (p_holder is null and p_depth = 0 and p_lease_end is null and p_fence is null)
        or (p_holder is not null and p_depth > 0 and p_lease_end is not null and p_fence is not null);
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
    drop constraint named_lock_holder_state_valid,
    add constraint named_lock_holder_state_valid
        check (named_lock_holder_state_is_valid(holder_user_id, hold_depth, lease_expires_at, fence_token));

alter table lock_ticket
    drop constraint lock_ticket_state_valid,
    add constraint lock_ticket_state_valid
        check (lock_ticket_state_is_valid(status, wait_expires_at, fence_token, held_at, finished_at)),
    drop constraint lock_ticket_lease_seconds_valid,
    add constraint lock_ticket_lease_seconds_valid check (lease_seconds between 5 and 300);

drop function named_lock_holder_state_is_valid(named_lock);
drop function lock_ticket_state_is_valid(lock_ticket);

create or replace function lock_acquire(p_scope_user bigint, p_team bigint, p_repo bigint, p_name text,
                                        p_caller bigint, p_request uuid, p_lease integer, p_wait integer,
                                        p_now timestamptz)
returns lock_call_answer
language plpgsql
as $$
declare
    v_answer lock_call_answer;
    v_outcome text;
    v_lock named_lock;
    v_ticket lock_ticket;
    v_earlier lock_ticket;
    v_has_earlier boolean;
    v_end timestamptz;
    v_cycle boolean;
    v_round integer := 0;
begin
    perform pg_advisory_xact_lock_shared(lock_graph_guard_key()) from lock_graph_guard where id = 1;
    if not found then
        raise exception 'not found' using errcode = 'VL004';
    end if;
    -- Every way out of the block leaves the answer in v_outcome, v_lock and v_ticket.
    <<call>>
    begin
        loop
            -- A round finds the row, or inserts it for the next round to find, or loses it to a concurrent
            -- first use or clean-up; more than a few rounds means something else is wrong.
            v_round := v_round + 1;
            if v_round > 5 then
                raise exception 'not found' using errcode = 'VL004';
            end if;
            -- One branch per scope kind, so that each reads its own unique index.
            if p_scope_user is not null then
                select * into v_lock from named_lock where scope_user_id = p_scope_user and name = p_name for update;
            elsif p_team is not null then
                select * into v_lock from named_lock where team_id = p_team and name = p_name for update;
            else
                select * into v_lock from named_lock where repo_id = p_repo and name = p_name for update;
            end if;
            exit when found;
            -- The lock is new: an earlier call with this request uuid was for another lock.
            perform 1 from lock_ticket where created_by_id = p_caller and request_uuid = p_request;
            if found then
                v_outcome := 'reused';
                v_lock := null;
                exit call;
            end if;
            -- A concurrent first use wins the race; the next round then waits for its row lock.
            insert into named_lock (scope_user_id, team_id, repo_id, name)
            values (p_scope_user, p_team, p_repo, p_name)
            on conflict do nothing;
        end loop;

        select * into v_earlier from lock_ticket where created_by_id = p_caller and request_uuid = p_request;
        v_has_earlier := found;
        if v_has_earlier and v_earlier.lock_id <> v_lock.id then
            v_outcome := 'reused';
            exit call;
        end if;
        if v_lock.holder_user_id is not null and v_lock.lease_expires_at <= p_now then
            v_outcome := 'expire';
            exit call;
        end if;
        if not v_has_earlier and v_lock.holder_user_id is not null and v_lock.holder_user_id <> p_caller
           and p_wait = 0 then
            v_outcome := 'busy';
            exit call;
        end if;

        -- Bring the queue up to date: ended waits go, and a free lock passes to its oldest remaining waiter.
        if exists (select 1 from lock_ticket where lock_id = v_lock.id and status = 'waiting') then
            update lock_ticket set status = 'expired', finished_at = now(), updated_at = now()
            where lock_id = v_lock.id and status = 'waiting' and wait_expires_at <= p_now;
            v_lock := lock_grant_next(v_lock, p_now);
        end if;

        if v_has_earlier then
            select * into v_ticket from lock_ticket where id = v_earlier.id;
            v_outcome := 'ticket';
            exit call;
        end if;

        if v_lock.holder_user_id = p_caller then
            v_end := p_now + make_interval(secs => p_lease);
            update named_lock set hold_depth = hold_depth + 1, lease_expires_at = greatest(lease_expires_at, v_end),
                updated_at = now()
            where id = v_lock.id and holder_user_id = p_caller
            returning * into v_lock;
            insert into lock_ticket (request_uuid, lock_id, created_by_id, status, lease_seconds, wait_expires_at,
                                     fence_token, held_at)
            values (p_request, v_lock.id, p_caller, 'held', p_lease, coalesce(v_lock.lease_expires_at, v_end),
                    v_lock.fence_token, now())
            on conflict (created_by_id, request_uuid) do nothing
            returning * into v_ticket;
            if not found then
                raise exception 'request_uuid was already used for another lock' using errcode = 'VL003';
            end if;
            v_outcome := 'ticket';
            exit call;
        end if;

        if v_lock.holder_user_id is not null then
            -- The lock passed to someone else while the queue was brought up to date.
            if p_wait = 0 then
                raise exception 'lock is busy' using errcode = 'VL005';
            end if;
            insert into lock_ticket (request_uuid, lock_id, created_by_id, status, lease_seconds, wait_expires_at)
            values (p_request, v_lock.id, p_caller, 'waiting', p_lease, p_now + make_interval(secs => p_wait))
            on conflict (created_by_id, request_uuid) do nothing
            returning * into v_ticket;
            if not found then
                raise exception 'request_uuid was already used for another lock' using errcode = 'VL003';
            end if;
            -- Only one wait at a time is checked, and each check sees every wait committed before it.
            perform pg_advisory_xact_lock(lock_wait_check_key());
            with recursive edges as (
                select lock_ticket.created_by_id as waiter_user_id, named_lock.holder_user_id
                from lock_ticket join named_lock on named_lock.id = lock_ticket.lock_id
                where lock_ticket.status = 'waiting' and named_lock.holder_user_id is not null
            ), reachable(user_id) as (
                select edges.holder_user_id from edges where edges.waiter_user_id = p_caller
                union
                select edges.holder_user_id from edges join reachable on edges.waiter_user_id = reachable.user_id
            )
            select exists (select 1 from reachable where reachable.user_id = p_caller) into v_cycle;
            if v_cycle then
                update lock_ticket set status = 'deadlocked', finished_at = now(), updated_at = now()
                where id = v_ticket.id
                returning * into v_ticket;
                v_outcome := 'deadlock';
                exit call;
            end if;
            v_outcome := 'ticket';
            exit call;
        end if;

        v_end := p_now + make_interval(secs => p_lease);
        insert into lock_ticket (request_uuid, lock_id, created_by_id, status, lease_seconds, wait_expires_at,
                                 fence_token, held_at)
        values (p_request, v_lock.id, p_caller, 'held', p_lease, v_end, nextval('named_lock_fence_seq'), now())
        on conflict (created_by_id, request_uuid) do nothing
        returning * into v_ticket;
        if not found then
            raise exception 'request_uuid was already used for another lock' using errcode = 'VL003';
        end if;
        update named_lock set holder_user_id = p_caller, hold_depth = 1, lease_expires_at = v_end,
            fence_token = v_ticket.fence_token, updated_at = now()
        where id = v_lock.id and holder_user_id is null
        returning * into v_lock;
        v_outcome := 'ticket';
    end;

    v_answer.outcome := v_outcome;
    v_answer.answer_lock_id := v_lock.id;
    v_answer.lock_uuid := v_lock.uuid;
    v_answer.lock_name := v_lock.name;
    v_answer.lock_lease_end := v_lock.lease_expires_at;
    v_answer.ticket_id := v_ticket.id;
    v_answer.ticket_uuid := v_ticket.uuid;
    v_answer.ticket_request_uuid := v_ticket.request_uuid;
    v_answer.ticket_status := v_ticket.status;
    v_answer.ticket_lease_seconds := v_ticket.lease_seconds;
    v_answer.ticket_wait_end := v_ticket.wait_expires_at;
    v_answer.ticket_fence_token := v_ticket.fence_token;
    v_answer.ticket_held_at := v_ticket.held_at;
    v_answer.ticket_finished_at := v_ticket.finished_at;
    v_answer.ticket_created_at := v_ticket.created_at;
    if v_ticket.status = 'waiting' then
        select count(*) into v_answer.queue_position from lock_ticket
        where lock_ticket.lock_id = v_ticket.lock_id and lock_ticket.status = 'waiting'
          and lock_ticket.id <= v_ticket.id;
    end if;
    return v_answer;
end
$$;
