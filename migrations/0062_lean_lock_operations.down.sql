-- The lock operations as they were: each function with its own lock time-out and its answer built by
-- lock_answer, and the index of held locks by lease end.
create index named_lock_lease_expiry_idx on named_lock (lease_expires_at) where holder_user_id is not null;

-- The answer row of both operations: the outcome, the lock, and the ticket with its place in the queue.
create function lock_answer(p_outcome text, p_lock named_lock, p_ticket lock_ticket)
returns table (outcome text, answer_lock_id bigint, lock_uuid uuid, lock_name text, lock_lease_end timestamptz,
               ticket_id bigint, ticket_uuid uuid, ticket_request_uuid uuid, ticket_status text,
               ticket_lease_seconds integer, ticket_wait_end timestamptz, ticket_fence_token bigint,
               ticket_held_at timestamptz, ticket_finished_at timestamptz, ticket_created_at timestamptz,
               queue_position bigint)
language plpgsql
as $$
declare
    v_place bigint;
begin
    if p_ticket.status = 'waiting' then
        select count(*) into v_place from lock_ticket
        where lock_ticket.lock_id = p_ticket.lock_id and lock_ticket.status = 'waiting'
          and lock_ticket.id <= p_ticket.id;
    end if;
    outcome := p_outcome;
    answer_lock_id := p_lock.id;
    lock_uuid := p_lock.uuid;
    lock_name := p_lock.name;
    lock_lease_end := p_lock.lease_expires_at;
    ticket_id := p_ticket.id;
    ticket_uuid := p_ticket.uuid;
    ticket_request_uuid := p_ticket.request_uuid;
    ticket_status := p_ticket.status;
    ticket_lease_seconds := p_ticket.lease_seconds;
    ticket_wait_end := p_ticket.wait_expires_at;
    ticket_fence_token := p_ticket.fence_token;
    ticket_held_at := p_ticket.held_at;
    ticket_finished_at := p_ticket.finished_at;
    ticket_created_at := p_ticket.created_at;
    queue_position := v_place;
    return next;
end
$$;

-- Acquisition. Outcomes: 'ticket' (held, waiting or an earlier call's ticket), 'deadlock' (the refused
-- ticket, stored as deadlocked), 'busy', 'reused' (the request uuid belongs to another lock), 'expire'.
create or replace function lock_acquire(p_scope_user bigint, p_team bigint, p_repo bigint, p_name text, p_caller bigint,
                             p_request uuid, p_lease integer, p_wait integer, p_now timestamptz)
returns table (outcome text, answer_lock_id bigint, lock_uuid uuid, lock_name text, lock_lease_end timestamptz,
               ticket_id bigint, ticket_uuid uuid, ticket_request_uuid uuid, ticket_status text,
               ticket_lease_seconds integer, ticket_wait_end timestamptz, ticket_fence_token bigint,
               ticket_held_at timestamptz, ticket_finished_at timestamptz, ticket_created_at timestamptz,
               queue_position bigint)
language plpgsql
set lock_timeout = '2s'
as $$
declare
    v_lock named_lock;
    v_ticket lock_ticket;
    v_earlier lock_ticket;
    v_has_earlier boolean;
    v_end timestamptz;
    v_cycle boolean;
    v_round integer := 0;
begin
    perform 1 from lock_graph_guard where id = 1 for key share;
    if not found then
        raise exception 'not found' using errcode = 'VL004';
    end if;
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
            return query select * from lock_answer('reused', null::named_lock, null::lock_ticket);
            return;
        end if;
        -- A concurrent first use wins the race; the next round then waits for its row lock.
        insert into named_lock (scope_user_id, team_id, repo_id, name)
        values (p_scope_user, p_team, p_repo, p_name)
        on conflict do nothing;
    end loop;

    select * into v_earlier from lock_ticket where created_by_id = p_caller and request_uuid = p_request;
    v_has_earlier := found;
    if v_has_earlier and v_earlier.lock_id <> v_lock.id then
        return query select * from lock_answer('reused', v_lock, null::lock_ticket);
        return;
    end if;
    if v_lock.holder_user_id is not null and v_lock.lease_expires_at <= p_now then
        return query select * from lock_answer('expire', v_lock, null::lock_ticket);
        return;
    end if;
    if not v_has_earlier and v_lock.holder_user_id is not null and v_lock.holder_user_id <> p_caller
       and p_wait = 0 then
        return query select * from lock_answer('busy', v_lock, null::lock_ticket);
        return;
    end if;

    -- Bring the queue up to date: ended waits go, and a free lock passes to its oldest remaining waiter.
    if exists (select 1 from lock_ticket where lock_id = v_lock.id and status = 'waiting') then
        update lock_ticket set status = 'expired', finished_at = now(), updated_at = now()
        where lock_id = v_lock.id and status = 'waiting' and wait_expires_at <= p_now;
        v_lock := lock_grant_next(v_lock, p_now);
    end if;

    if v_has_earlier then
        select * into v_earlier from lock_ticket where id = v_earlier.id;
        return query select * from lock_answer('ticket', v_lock, v_earlier);
        return;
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
        return query select * from lock_answer('ticket', v_lock, v_ticket);
        return;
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
            return query select * from lock_answer('deadlock', v_lock, v_ticket);
            return;
        end if;
        return query select * from lock_answer('ticket', v_lock, v_ticket);
        return;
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
    return query select * from lock_answer('ticket', v_lock, v_ticket);
end
$$;

-- The ticket operations: p_action is 'read', 'renew' (p_lease from now) or 'release'. Outcomes: 'ticket'
-- (read and renew), 'done' (release), 'missing' (no ticket with that uuid), 'not_found' (another user's
-- ticket, or one of another lock), 'expire'.
create or replace function lock_ticket_call(p_action text, p_scope_user bigint, p_team bigint, p_repo bigint, p_name text,
                                 p_caller bigint, p_ticket uuid, p_lease integer, p_now timestamptz)
returns table (outcome text, answer_lock_id bigint, lock_uuid uuid, lock_name text, lock_lease_end timestamptz,
               ticket_id bigint, ticket_uuid uuid, ticket_request_uuid uuid, ticket_status text,
               ticket_lease_seconds integer, ticket_wait_end timestamptz, ticket_fence_token bigint,
               ticket_held_at timestamptz, ticket_finished_at timestamptz, ticket_created_at timestamptz,
               queue_position bigint)
language plpgsql
set lock_timeout = '2s'
as $$
declare
    v_lock named_lock;
    v_ticket lock_ticket;
begin
    perform 1 from lock_graph_guard where id = 1 for key share;
    if not found then
        raise exception 'not found' using errcode = 'VL004';
    end if;
    select * into v_ticket from lock_ticket where uuid = p_ticket;
    if not found then
        return query select * from lock_answer('missing', null::named_lock, null::lock_ticket);
        return;
    end if;
    if v_ticket.created_by_id <> p_caller then
        return query select * from lock_answer('not_found', null::named_lock, null::lock_ticket);
        return;
    end if;
    -- A ticket never moves to another lock, so its lock_id read without a row lock holds.
    select * into v_lock from named_lock where id = v_ticket.lock_id for update;
    if not found then
        -- Removed with its tickets by a concurrent clean-up.
        return query select * from lock_answer('missing', null::named_lock, null::lock_ticket);
        return;
    end if;
    if v_lock.name <> p_name
       or v_lock.scope_user_id is distinct from p_scope_user or v_lock.team_id is distinct from p_team
       or v_lock.repo_id is distinct from p_repo then
        return query select * from lock_answer('not_found', null::named_lock, null::lock_ticket);
        return;
    end if;
    if v_lock.holder_user_id is not null and v_lock.lease_expires_at <= p_now then
        return query select * from lock_answer('expire', v_lock, null::lock_ticket);
        return;
    end if;

    if exists (select 1 from lock_ticket where lock_id = v_lock.id and status = 'waiting') then
        update lock_ticket set status = 'expired', finished_at = now(), updated_at = now()
        where lock_id = v_lock.id and status = 'waiting' and wait_expires_at <= p_now;
        v_lock := lock_grant_next(v_lock, p_now);
    end if;
    -- Read again under the lock's row lock: the first read came before it.
    select * into v_ticket from lock_ticket where id = v_ticket.id;
    if not found then
        return query select * from lock_answer('missing', null::named_lock, null::lock_ticket);
        return;
    end if;

    if p_action = 'read' then
        return query select * from lock_answer('ticket', v_lock, v_ticket);
        return;
    end if;

    if p_action = 'renew' then
        if v_ticket.status = 'expired' then
            raise exception 'lock lease expired' using errcode = 'VL001';
        end if;
        if v_ticket.status <> 'held' then
            raise exception 'only a held ticket can be renewed' using errcode = 'VL002';
        end if;
        -- Set, not extended: a shorter renewal brings the lease end forward.
        update named_lock set lease_expires_at = p_now + make_interval(secs => p_lease), updated_at = now()
        where id = v_lock.id and holder_user_id = p_caller
        returning * into v_lock;
        if not found then
            raise exception 'not found' using errcode = 'VL004';
        end if;
        update lock_ticket set lease_seconds = p_lease, updated_at = now()
        where id = v_ticket.id and status = 'held'
        returning * into v_ticket;
        return query select * from lock_answer('ticket', v_lock, v_ticket);
        return;
    end if;

    -- release: one hold of a held ticket, or a waiting ticket cancelled; a finished ticket stays as it is.
    if v_ticket.status = 'waiting' then
        update lock_ticket set status = 'cancelled', finished_at = now(), updated_at = now()
        where id = v_ticket.id;
    elsif v_ticket.status = 'held' then
        update lock_ticket set status = 'released', finished_at = now(), updated_at = now()
        where id = v_ticket.id;
        -- Every new value is computed from the row before the update, so depth 1 frees all four at once.
        update named_lock set
            holder_user_id = case when hold_depth = 1 then null else holder_user_id end,
            hold_depth = greatest(hold_depth - 1, 0),
            lease_expires_at = case when hold_depth = 1 then null else lease_expires_at end,
            fence_token = case when hold_depth = 1 then null else fence_token end,
            updated_at = now()
        where id = v_lock.id and holder_user_id is not null
        returning * into v_lock;
        if found then
            v_lock := lock_grant_next(v_lock, p_now);
        end if;
    end if;
    return query select * from lock_answer('done', v_lock, null::lock_ticket);
end
$$;
