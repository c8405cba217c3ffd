#include "port_io.h"

#include "device_io.h"
#include "network_stream.h"

namespace tessvik::io {

bool closeHeld(PortSlot& slot, std::size_t* discarded) {
    *discarded = 0;
    switch (slot.holds) {
        case Holding::Nothing:
        case Holding::Device: return closeDeviceDrained(slot.handle, discarded);
        case Holding::Connection: return closeConnection(slot.handle, slot.connection);
    }
    return false;
}

bool goneAfterFailedClose(const PortSlot& slot) {
    switch (slot.holds) {
        case Holding::Nothing:
        case Holding::Device: return platform::closeReleasesOnFailure();
        case Holding::Connection: return true;
    }
    return true;
}

void keepWhatThePrinterShowed(PortSlot& slot) {
    switch (slot.holds) {
        case Holding::Nothing:
        case Holding::Device: return;
        case Holding::Connection:
            slot.printerAnswers = slot.printerAnswers || slot.connection.account.everAnswered;
            return;
    }
}

bool purgeInput(PortSlot& slot) {
    switch (slot.holds) {
        case Holding::Nothing:
        case Holding::Device: return platform::purgeInput(slot.handle);
        case Holding::Connection: return purgeConnection(slot.handle, slot.connection);
    }
    return false;
}

bool applyTimeouts(PortSlot& slot, const platform::Timeouts& timeouts) {
    switch (slot.holds) {
        case Holding::Nothing:
        case Holding::Device: return platform::applyTimeouts(slot.handle, timeouts);
        case Holding::Connection: applyConnectionTimeouts(slot.connection, timeouts); return true;
    }
    return false;
}

bool getLineSettings(const PortSlot& slot, platform::LineSettings* settings) {
    switch (slot.holds) {
        case Holding::Nothing:
        case Holding::Device: return platform::getLineSettings(slot.handle, settings);
        case Holding::Connection: return false;
    }
    return false;
}

bool setLineSettings(const PortSlot& slot, const platform::LineSettings& settings) {
    switch (slot.holds) {
        case Holding::Nothing:
        case Holding::Device: return platform::setLineSettings(slot.handle, settings);
        case Holding::Connection: return false;
    }
    return false;
}

bool connectionOutOfStep(PortSlot& slot) {
    switch (slot.holds) {
        case Holding::Nothing:
        case Holding::Device: return false;
        case Holding::Connection:
            // A connection that broke meanwhile is found by the call's own exchange.
            purgeConnection(slot.handle, slot.connection);
            return tessvik::connectionOutOfStep(slot.connection);
    }
    return false;
}

bool writeJob(PortSlot& slot, const std::uint8_t* data, std::size_t size, std::size_t* done) {
    switch (slot.holds) {
        case Holding::Nothing:
        case Holding::Device: return writeJobAttempt(slot.handle, data, size, done);
        case Holding::Connection:
            *done = 0;
            if (!deliverJob(slot.handle, slot.connection, data, size)) return false;
            *done = size;
            return true;
    }
    return false;
}

JobConfirmation jobConfirmation(const PortSlot& slot) {
    switch (slot.holds) {
        case Holding::Nothing:
        case Holding::Device: return JobConfirmation::TakenByDevice;
        case Holding::Connection: break;
    }
    switch (lastDeliveryProof()) {
        case DeliveryProof::Answer: return JobConfirmation::Answered;
        case DeliveryProof::Acknowledged: return JobConfirmation::StackAcknowledged;
        case DeliveryProof::StayedUp: return JobConfirmation::ConnectionStayedUp;
        case DeliveryProof::None: break;
    }
    return JobConfirmation::NotWritten;
}

bool owesRequestRest(const PortSlot& slot) {
    switch (slot.holds) {
        case Holding::Nothing:
        case Holding::Device: return slot.statusRequestOwed > 0;
        case Holding::Connection: return false;
    }
    return false;
}

LetGo closeAtOnce(PortSlot& slot, const platform::LineSettings* settings) {
    const platform::Handle handle = slot.handle;
    const Holding held = slot.holds;
    holdNothing(slot);
    LetGo done;
    switch (held) {
        case Holding::Nothing: return done;
        case Holding::Device:
            platform::abandonDevice(handle);
            done.settingsPutBack = settings && platform::setLineSettings(handle, *settings);
            platform::closeDevice(handle);
            done.what = "port";
            return done;
        case Holding::Connection:
            platform::closeSocket(handle, true);
            done.what = "connection";
            return done;
    }
    return done;
}

LetGo letGoInPlace(const PortSlot& slot, const platform::LineSettings* settings) {
    LetGo done;
    switch (slot.holds) {
        case Holding::Nothing: return done;
        case Holding::Device:
            done.settingsPutBack = settings && platform::setLineSettings(slot.handle, *settings);
            platform::abandonDevice(slot.handle);
            done.what = "port";
            return done;
        case Holding::Connection:
            platform::abandonSocket(slot.handle);
            done.what = "connection";
            return done;
    }
    return done;
}

void dropLostJob(PortKind kind) {
    switch (portSlot(kind).holds) {
        case Holding::Nothing:
        case Holding::Device: return;
        case Holding::Connection: closeSlot(kind); return;
    }
}

StatusExchange exchangeStatus(PortSlot& slot, std::uint8_t* reply, std::size_t capacity, StatusWait wait) {
    switch (slot.holds) {
        case Holding::Nothing:
        case Holding::Device: {
            CommandTime time;
            return exchangeDeviceStatus(slot.handle, reply, capacity, &slot.statusRequestOwed, time);
        }
        case Holding::Connection: return exchangeConnectionStatus(slot.handle, slot.connection, reply, capacity, wait);
    }
    return {};
}

StatusExchange exchangeStatus(PortSlot& slot, std::uint8_t* reply, std::size_t capacity, CommandTime& time) {
    switch (slot.holds) {
        case Holding::Nothing:
        case Holding::Device: return exchangeDeviceStatus(slot.handle, reply, capacity, &slot.statusRequestOwed, time);
        case Holding::Connection:
            return exchangeConnectionStatus(slot.handle, slot.connection, reply, capacity, StatusWait::Port);
    }
    return {};
}

IdentityAnswer askIdentity(PortSlot& slot, const IdentityRequest& request, IdentityReply& reply,
                           UnsentRequest unsent, std::size_t* answersOwed) {
    switch (slot.holds) {
        case Holding::Nothing:
        case Holding::Device: return askDeviceIdentity(slot.handle, request, reply, unsent, answersOwed);
        case Holding::Connection: {
            IdentityAnswer answer;
            answer.sent = askConnectionIdentity(slot.handle, slot.connection, request.data(), request.size(),
                                                reply.data(), reply.size(), &answer.got);
            return answer;
        }
    }
    return {};
}

}  // namespace tessvik::io
